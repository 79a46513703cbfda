// A session connection's shared memory: a region the client creates, seals
// and hands to the server over the connection (an 'M' frame carrying its
// descriptor). Requests and answers then travel through the region; the
// socket beside it carries the wake-ups ('W' frames), new regions, and what
// does not fit in the region, and tells each side when the other is gone.
//
// Layout, from the start of the region:
//   line 0   the client's: reqSeq, clientSleeping
//   line 1   the server's: ansSeq, takenSeq, serverSleeping
//   line 2   the answer: code, where its bytes are, their length
//   from kChannelDataOffset to the end: the data area. A request is its head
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
//  - Sleeping is Dekker's pattern (ChannelStoreThenLoad, for both sides): a side stores its sleeping flag and then
//    reads the other's sequence; the other stores its sequence and then
//    reads the flag (all sequentially consistent), so at least one of them
//    sees the other's store: the sleeper does not sleep, or it is woken.
//    The server, which waits on all its connections, is woken by a wake
//    frame on the socket (sent only when it said it sleeps, and read at
//    its next wake, so one at most waits per connection). A client sleeps
//    on ansSeq as a futex shared by the two processes, which the server
//    wakes only when the client said it sleeps: no bytes, so none that a
//    full socket could refuse. A wake only means "look again".
//  - The server copies out every byte it decides on (the head, the name)
//    before it uses it: the client can write to the region at any time.
//    Only a set's value is read in place, and the pool only copies it.
//  - The region is sealed against shrinking before the server maps it, so
//    no client can make the server's reads fault.
#pragma once

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/timing_policy.h"
#include "platform/os_futex.h"
#include "session/wire/protocol.h"

constexpr size_t kChannelDataOffset = 4096;
// A connection's first data area, and the largest one it grows to; a
// request or answer that does not fit in that goes over the socket.
constexpr size_t kChannelFirstData = 64 * 1024;
constexpr size_t kChannelMaxData = 8 * 1024 * 1024;

constexpr uint32_t kAnswerInRegion = 1;
constexpr uint32_t kAnswerInSocket = 2;

struct ChannelControl {
    alignas(64) std::atomic<uint32_t> reqSeq;
    std::atomic<uint32_t> clientSleeping;
    alignas(64) std::atomic<uint32_t> ansSeq;
    std::atomic<uint32_t> takenSeq;
    std::atomic<uint32_t> serverSleeping;
    alignas(64) uint32_t answerRc;  // the answer's fields, published by ansSeq
    uint32_t answerWhere;
    uint64_t answerLength;
};
static_assert(sizeof(ChannelControl) <= kChannelDataOffset, "control lines fit before the data");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the words are shared between processes");

// Dekker's step, the same on both sides: my store, then the other side's
// word, both sequentially consistent (an acquire load could be ordered
// before the store on weaker targets, and both sides then miss each other).
inline uint32_t ChannelStoreThenLoad(std::atomic<uint32_t>& mine, uint32_t value,
                                     const std::atomic<uint32_t>& theirs) {
    mine.store(value, std::memory_order_seq_cst);
    return theirs.load(std::memory_order_seq_cst);
}

// Request sequences use 31 bits and are never 0 (a new region's): the top
// bit of takenSeq marks a withdrawn one.
constexpr uint32_t kSeqWithdrawn = 0x80000000u;
inline uint32_t ChannelNextSeq(uint32_t seq) {
    uint32_t next = (seq + 1) & ~kSeqWithdrawn;
    return next == 0 ? 1 : next;
}
// Server: takes request seq; false when the client withdrew it.
bool ChannelTake(ChannelControl* ctl, uint32_t seq);
// Client: withdraws request seq; false when the server has taken it.
bool ChannelWithdraw(ChannelControl* ctl, uint32_t seq);

// How a side of a connection spins before it sleeps: on one CPU by
// yielding (below) for at most kChannelYieldNanos, else at most
// kChannelSpinNanos (longer than a wake-up
// takes here, so that a side that spins still catches the other side
// coming back from a sleep), yielding after kChannelSpinAloneNanos, and
// after a spin that gave up, the next 1, 3, 7 or 15 waits sleep at once.
// One CPU is left to the rest (the other side needs one to answer on): a
// wait beyond that many spinning threads of the process sleeps at once,
// which is not counted against spinning.
using timing::kChannelSpinNanos;
bool ChannelSpinEnter();
void ChannelSpinLeave();
// In a forked child: the threads counted as spinning, and those holding
// or waiting for turns, were the parent's.
void ChannelSpinAfterForkChild();

// Turns: at most as many threads of a process spin for an answer as may
// spin beside the server (CPUs - 1; none on one CPU, where every waiter
// only yields). The others wait for a turn asleep, instead of each sleeping
// for its own answer, which would cost a thread switch per call on the CPU
// the spinner needs; a turn passes to a waiter after kChannelTurnNanos, or
// sooner when many wait, so the calls run in stretches. A wait for a turn
// ends after kChannelTurnGiveUpNanos (kTurnRefused: sleep for the answer
// instead, which is most likely there). Give back a kTurnHeld.
//
// A client that has the session's turn page (below) takes its turns there,
// so that the limit holds for all processes of the session together.
enum ChannelTurn { kTurnNone, kTurnHeld, kTurnRefused };  // kTurnNone: no turns here
struct TurnPage;
struct ChannelTurnLease {
    TurnPage* page = nullptr;  // null: a turn of this process's own
    unsigned slot = 0;
    uint64_t value = 0;
};
ChannelTurn ChannelTurnTake(bool session, ChannelTurnLease* lease);
void ChannelTurnGive(const ChannelTurnLease& lease);

// The session's turns: a sealed page the server makes once and hands to
// each client that asks (kControlTurns); the server itself never maps it.
// Each turn is a slot holding its lease's end (monotonic nanoseconds; the
// low bit marks a turn handed to a waiter), so a holder that died or
// stopped loses it after kChannelTurnLeaseNanos, and a slot that says
// more than that, or anything else a client scribbled, is at worst taken
// as free: the page only decides who spins, never whether a call runs.
constexpr size_t kTurnPageSize = 4096;
constexpr unsigned kTurnSlots = 64;
struct TurnPage {
    alignas(64) std::atomic<uint32_t> word;  // waiters' futex, bumped at each hand-over
    std::atomic<uint32_t> waiters;
    std::atomic<uint64_t> waiterSeen;  // when a waiter last looked
    std::atomic<uint64_t> stretch;     // when the present stretch began
    alignas(64) std::atomic<uint64_t> slot[kTurnSlots];
};
static_assert(sizeof(TurnPage) <= kTurnPageSize, "the turns fit in their page");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the slots are shared between processes");
// Server: the page's descriptor, sealed; false when there is none to make.
bool ChannelTurnPageCreate(int* fd);
// Client: maps the page behind fd (which stays the caller's to close) and
// takes turns there from now on; false when it is not a sealed page.
bool ChannelTurnPageAdopt(int fd);
// True for one caller in a process (and in each forked child): the one
// that asks for the page.
bool ChannelTurnPageClaim();

// On one CPU a spin would only keep the other side from running: the wait
// gives the CPU away instead, looking again each time it is back, which
// costs the pair a switch each way and no futex call, as long as the
// other side is runnable (and nothing but the budget when it is not).
// Also the rest of a spin on more CPUs that went on too long alone.
template <typename Pred>
bool ChannelYieldUntil(Pred pred, uint64_t budgetNanos) {
    uint64_t start = os::MonotonicNanos();
    for (;;) {
        sched_yield();
        if (pred()) return true;
        if (os::MonotonicNanos() - start > budgetNanos) return false;
    }
}

struct ChannelSpin {
    uint32_t skip = 0;
    uint32_t level = 0;
    bool session = false;  // a client's: its turns are the session's
    static constexpr uint32_t kMaxLevel = 4;

    template <typename Pred>
    bool Spin(Pred pred) {
        if (pred()) return true;
        if (skip != 0) {
            --skip;
            return false;
        }
        // Held only while spinning: a side that goes to sleep holds none,
        // and nothing in here is a cancellation point.
        ChannelTurnLease lease;
        ChannelTurn turn = ChannelTurnTake(session, &lease);
        bool got = pred();
        bool spun = false;
        if (!got && turn != kTurnRefused) {
            if (!os::SpinAllowed()) {
                spun = true;
                got = ChannelYieldUntil(pred, timing::kChannelYieldNanos);
            } else if (ChannelSpinEnter()) {
                spun = true;
                got = os::SpinUntil(pred, timing::kChannelSpinAloneNanos) || ChannelYieldUntil(pred, kChannelSpinNanos);
                ChannelSpinLeave();
            }
        }
        if (turn == kTurnHeld) ChannelTurnGive(lease);
        if (!got && !spun) return false;  // not counted against spinning
        if (got) {
            level = 0;
            return true;
        }
        if (level < kMaxLevel) ++level;
        skip = (1u << level) - 1;
        return false;
    }
};

struct Channel {
    unsigned char* base;  // null: none
    size_t size;          // the whole region
};

inline ChannelControl* ChannelCtl(const Channel& c) { return reinterpret_cast<ChannelControl*>(c.base); }
inline unsigned char* ChannelData(const Channel& c) { return c.base + kChannelDataOffset; }
inline size_t ChannelDataSize(const Channel& c) { return c.size - kChannelDataOffset; }

// The data area a request or answer of need bytes asks for: a power of two
// from kChannelFirstData on; 0 when it is over kChannelMaxData.
size_t ChannelDataFor(uint64_t need);

// A message of one buffer, with control room for passed descriptors.
void ChannelMessage(msghdr* msg, iovec* iov, void* control, size_t controlSize);

// Sends bytes with descriptor fd passed along (SCM_RIGHTS, retried on
// EINTR); what sendmsg gave: the bytes sent, or -1 with errno.
ssize_t ChannelSendWithFd(int sock, const void* bytes, size_t n, int fd, int flags);

// Client: a new sealed region with a data area of dataSize bytes, mapped
// (not into forked children); *fd is its descriptor, to offer and then
// close. False when the system has no room for it.
bool ChannelCreate(size_t dataSize, Channel* c, int* fd);
// Client: sends the region's 'M' frame with its descriptor. 0, or the errno
// of the send.
int ChannelOffer(int sock, int fd, size_t size);
// Server: maps the region behind fd, which the client announced as size
// bytes; refuses one not sealed against shrinking, of another size, or out
// of bounds. fd stays open (the caller closes it: on a thread that may
// wait, as any descriptor a client passed may block its close).
bool ChannelAdopt(int fd, uint64_t size, Channel* c);
void ChannelRelease(Channel* c);

// Sends one wake frame, without waiting for room. 0 (also when the socket
// is full), or the errno of a connection gone.
int ChannelWake(int sock);
// Server: after publishing an answer, wakes the client if it sleeps on it.
void ChannelWakeClient(ChannelControl* ctl);

// A request read from a region's data area: checked, its head and name
// copied out of the region (which the client may change at any moment),
// a set's value left in place.
struct RegionRequest {
    RequestHead head;
    RXSTRING argv[kMaxRequestArgs];
    char* name;  // argv[0]'s copy: nameBuffer, or storage of its own
    char nameBuffer[256];
};
enum RegionRead { kRegionOk, kRegionBad, kRegionNoMemory };
RegionRead RegionRequestRead(const unsigned char* data, size_t room, RegionRequest* r);
void RegionRequestFree(RegionRequest* r);

enum ChannelWait { kChannelAnswered, kChannelGone, kChannelBroken, kChannelTimeout };
// Client: waits for the answer to request seq: spins under spin, then sleeps
// on the region's answer word, looking at the socket every
// kChannelSleepSliceNanos for a server gone, at most the connection's
// bound without progress. kChannelGone: the server closed the connection;
// kChannelBroken: bytes that are not a wake frame; kChannelTimeout: the
// bound passed.
ChannelWait ChannelAwaitAnswer(int sock, ChannelControl* ctl, uint32_t seq, ChannelSpin* spin);
