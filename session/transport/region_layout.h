// A session connection's shared region: its layout, and the rules both
// sides keep on it. The client creates the region, seals it and hands it
// to the server over the connection (an 'M' frame carrying its
// descriptor). Requests and answers then travel through the region; the
// socket beside it carries the wake-ups ('W' frames), new regions, and what
// does not fit in the region, and tells each side when the other is gone.
//
// Layout, from the start of the region:
//   line 0   the client's: reqSeq, clientSleeping
//   line 1   the server's: ansSeq, takenSeq, serverSleeping
//   line 2   the answer: code, where its bytes are, their length
//   from kRegionDataOffset to the end: the data area. A request is its head
//            frame (as on the socket) and its arguments' bytes back to back;
//            the answer's bytes then go to the start of the area.
//
// Invariants:
//  - A request is published by storing reqSeq (never 0, the value of a new
//    region) after all its bytes are written; the server reads none of it
//    before it has seen that store. The server stores takenSeq = reqSeq
//    before it executes anything, so a client that loses the server can
//    tell whether its request may have run.
//  - Taking and withdrawing are one atomic step each on takenSeq: the
//    server takes request seq by changing takenSeq to seq unless the client
//    has marked it withdrawn (seq | kSeqWithdrawn); a client that gives up
//    marks it so unless it was taken. Exactly one of them wins: a request
//    withdrawn never runs, and a client whose request was taken waits for
//    its answer (the server does nothing between that has to wait).
//  - An answer is published by storing ansSeq = reqSeq after the answer's
//    fields (and bytes, when they are in the region) are written. An answer
//    the socket carries is published before its first byte is sent, so a
//    client woken by those bytes finds it announced.
//  - Sleeping is Dekker's pattern (RegionStoreThenLoad, for both sides): a
//    side stores its sleeping flag and then reads the other's sequence; the
//    other stores its sequence and then reads the flag (all sequentially
//    consistent), so at least one of them sees the other's store: the
//    sleeper does not sleep, or it is woken. The server, which waits on all
//    its connections, is woken by a wake frame on the socket (sent only
//    when it said it sleeps, and read at its next wake, so one at most
//    waits per connection). A client sleeps on ansSeq as a futex shared by
//    the two processes, which the server wakes only when the client said it
//    sleeps: no bytes, so none that a full socket could refuse. A wake only
//    means "look again".
//  - The server copies out every byte it decides on (the head, the name)
//    before it uses it: the client can write to the region at any time.
//    Only a set's value is read in place, and the pool only copies it.
//  - The region is sealed against shrinking before the server maps it, so
//    no client can make the server's reads fault.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t kRegionDataOffset = 4096;
// A connection's first data area, and the largest one it grows to; a
// request or answer that does not fit in that goes over the socket.
constexpr size_t kRegionFirstData = 64 * 1024;
constexpr size_t kRegionMaxData = 8 * 1024 * 1024;

// Where a published answer's bytes are (answerWhere).
constexpr uint32_t kAnswerInRegion = 1;
constexpr uint32_t kAnswerInSocket = 2;

struct RegionControl {
    alignas(64) std::atomic<uint32_t> reqSeq;
    std::atomic<uint32_t> clientSleeping;
    alignas(64) std::atomic<uint32_t> ansSeq;
    std::atomic<uint32_t> takenSeq;
    std::atomic<uint32_t> serverSleeping;
    alignas(64) uint32_t answerRc;  // the answer's fields, published by ansSeq
    uint32_t answerWhere;
    uint64_t answerLength;
};
static_assert(sizeof(RegionControl) <= kRegionDataOffset, "control lines fit before the data");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the words are shared between processes");

// A region mapped by this process.
struct Region {
    unsigned char* base;  // null: none
    size_t size;          // the whole region
};

inline RegionControl* RegionCtl(const Region& r) { return reinterpret_cast<RegionControl*>(r.base); }
inline unsigned char* RegionData(const Region& r) { return r.base + kRegionDataOffset; }
inline size_t RegionDataSize(const Region& r) { return r.size - kRegionDataOffset; }

// The data area a request or answer of need bytes asks for: a power of two
// from kRegionFirstData on; 0 when it is over kRegionMaxData.
inline size_t RegionDataFor(uint64_t need) {
    if (need > kRegionMaxData) return 0;
    size_t size = kRegionFirstData;
    while (size < need) size *= 2;
    return size;
}

// Dekker's step, the same on both sides: my store, then the other side's
// word, both sequentially consistent (an acquire load could be ordered
// before the store on weaker targets, and both sides then miss each other).
inline uint32_t RegionStoreThenLoad(std::atomic<uint32_t>& mine, uint32_t value,
                                    const std::atomic<uint32_t>& theirs) {
    mine.store(value, std::memory_order_seq_cst);
    return theirs.load(std::memory_order_seq_cst);
}

// Request sequences use the low 31 bits and are never 0 (a new region's):
// the top bit of takenSeq marks a withdrawn one.
constexpr unsigned kSeqBits = 31;
constexpr uint32_t kSeqWithdrawn = uint32_t{1} << kSeqBits;
inline uint32_t RegionNextSeq(uint32_t seq) {
    uint32_t next = (seq + 1) & ~kSeqWithdrawn;
    return next == 0 ? 1 : next;
}

// Server: takes request seq; false when the client withdrew it.
inline bool RegionTake(RegionControl* ctl, uint32_t seq) {
    uint32_t t = ctl->takenSeq.load(std::memory_order_seq_cst);
    while (t != (seq | kSeqWithdrawn)) {
        if (ctl->takenSeq.compare_exchange_weak(t, seq, std::memory_order_seq_cst)) return true;
    }
    return false;
}

// Client: withdraws request seq; false when the server has taken it.
inline bool RegionWithdraw(RegionControl* ctl, uint32_t seq) {
    uint32_t t = ctl->takenSeq.load(std::memory_order_seq_cst);
    while (t != seq) {
        if (ctl->takenSeq.compare_exchange_weak(t, seq | kSeqWithdrawn, std::memory_order_seq_cst)) return true;
    }
    return false;
}
