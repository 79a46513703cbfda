// Session server: one loop, on the variable server's own thread, that
// accepts connections, checks each peer, and takes requests from each
// connection's shared region or its socket, running each with the
// in-process calls' own steps. The pool serves one request at a time
// anyway; serving from its thread makes a call one wake-up each way, as a
// raw round trip is, instead of passing through a connection thread and
// the hand-off as well. This file is the protocol: what each request and
// frame does; the loop (loop.h) and the connections (connection.h) know
// none of it.
//
// Invariants:
//  - Only the loop's thread touches the connections, their regions and the
//    pool; the stop pipe is the one thing it shares (with main).
//  - Sockets are non-blocking: no client, however slow or stopped, holds
//    the loop. An answer the socket cannot take at once is kept with its
//    connection and sent as room comes (EPOLLOUT); meanwhile that
//    connection is not read, and a request it sends before the answer is
//    out is a fault that closes it.
//  - Sleeping is Dekker's pattern per region (region_layout.h); which
//    regions are looked at each round is connection.h's.
//  - Nothing runs that its client may have given up on: a region request
//    is taken against the client's withdrawal (RegionTake), a request over
//    the socket runs only on its client's go (protocol.h), and a request
//    or control whose connection has hung up is dropped.
//  - Only what fetches a value answers long enough to wait on the answer
//    budget (connection.h): a set's answer is short.
#include "session/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call/call.h"
#include "call/result_string.h"
#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/check.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"
#include "session/server/closer.h"
#include "session/server/connection.h"
#include "session/server/keeping.h"
#include "session/server/loop.h"
#include "session/server/name_index.h"
#include "session/policy.h"
#include "session/server/shell_requests.h"
#include "session/transport/fd_passing.h"
#include "session/transport/region.h"
#include "session/transport/turns.h"
#include "session/transport/waits.h"
#include "session/transport/socket_io.h"
#include "session/wire/decoder.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"
#include "session/wire/shell_request.h"
#include "session/wire/region_request.h"
#include "vars/pool_request.h"
#include "vars/server.h"
#include "vars/shared_functions.h"

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Reads at most from one connection in one look at it.
constexpr int kReadsPerLook = 16;


bool g_stoppable = false;
int g_stopPipe[2] = {-1, -1};
unsigned char* g_in = nullptr;  // the loop's receive buffer
uint64_t g_setBytes = 0;        // bytes of values set since the last give-back
uint64_t g_served = 0;          // requests run, for the give-back's look at idleness
uint64_t g_servedAtArm = 0;

// Whether the client has closed or shut down its side: what it sent is then
// not executed, as it may have given up on the answer.
bool HungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do {
        n = os::Poll(&p, 1, 0);
    } while (n < 0 && OsSysClassify(errno) == kSysInterrupted);
    return n != 0;  // a hang-up, an error, or a poll that failed: not executed
}

// The same call as ShrLocalValue or ShrLocalDrop makes, its trips made on
// this thread, the pool's.
// A request that changes the pool.
bool Changes(unsigned kind, ULONG argc) {
    return ((kind == kRequestValue || kind == kRequestVar) && argc == 2) || kind == kRequestDrop ||
           kind == kRequestLoad;
}

// A change answered as failed: a set's "ERROR:", the shell's set refused
// with why, any other a bad call.
void FailChange(unsigned kind, const char* why, Outcome* out) {
    if (out->result.strptr != nullptr && out->result.strptr != out->buffer) OutcomeFree(out);
    MAKERXSTRING(out->result, out->buffer, 0);
    out->rc = RC_OK;
    if (kind == kRequestValue) {
        out->length = static_cast<size_t>(std::snprintf(out->buffer, sizeof out->buffer, "ERROR:"));
    } else if (kind == kRequestVar) {
        int n = std::snprintf(out->buffer, sizeof out->buffer, "%c%s", kVarRefused, why);
        out->length = n < 0 ? 0 : static_cast<size_t>(n) < sizeof out->buffer ? static_cast<size_t>(n)
                                                                               : sizeof out->buffer - 1;
    } else {
        out->rc = RC_BADCALL;
        out->length = 0;
    }
    out->result.strlength = out->length;
}

// The same call as ShrLocalValue or ShrLocalDrop makes, its trips made on
// this thread, the pool's.
void RunRequest(unsigned kind, ULONG argc, PRXSTRING argv, Outcome* out) {
    MAKERXSTRING(out->result, out->buffer, sizeof out->buffer);
    const char* readOnly = KeepingOn() && Changes(kind, argc) ? KeepingReadOnly() : nullptr;
    if (readOnly != nullptr) {
        FailChange(kind, readOnly, out);
        return;
    }
    if (VarsKindKnown(kind)) {
        out->rc = ShellExecute(kind, argc, argv, &out->result);
    } else {
        IndexNote note;
        IndexBeforeCall(kind, argc, argv, &note);
        ULONG setRc = RXSHV_MEMFL;
        out->rc = ShrCallHere(kind, argc, argv, &out->result, &setRc);
        IndexAfterCall(note, kind, argc, argv, out->result, setRc);
        if (kind == kRequestValue && argc > 1) g_setBytes += argv[1].strlength;
    }
    ++g_served;
    out->length = out->rc == RC_OK && out->result.strptr != nullptr ? out->result.strlength : 0;
}

// False when the loop could not be told: the connection is then closed, as
// it would never be looked at again.
bool Watch(Connection* l, uint32_t events) { return LoopModify(&l->file, events); }

// Sends what the socket takes of the pending answer. False when the
// connection is to close; l->sending is false once all has gone.
bool SendSome(Connection* l) {
    constexpr int kFrames = 16;
    constexpr uint64_t kHead = sizeof l->head;
    constexpr uint64_t kFrameSize = kFrameHeaderSize + kMaxFramePayload;
    const char* data = l->out.result.strptr;
    uint64_t length = l->out.length;
    while (l->sent < l->streamLength) {
        unsigned char headers[kFrames][kFrameHeaderSize];
        iovec iov[1 + 2 * kFrames];
        int count = 0;
        uint64_t at = l->sent;
        if (at < kHead) {
            iov[count++] = iovec{l->head + at, static_cast<size_t>(kHead - at)};
            at = kHead;
        }
        uint64_t frame = (at - kHead) / kFrameSize;
        uint64_t within = (at - kHead) % kFrameSize;
        for (int f = 0; f < kFrames && frame * kMaxFramePayload < length; ++f, ++frame, within = 0) {
            uint64_t from = frame * kMaxFramePayload;
            uint64_t n = length - from < kMaxFramePayload ? length - from : kMaxFramePayload;
            FrameHeaderPut(headers[f], kFrameData, static_cast<uint32_t>(n));
            if (within < kFrameHeaderSize) {
                iov[count++] = iovec{headers[f] + within, static_cast<size_t>(kFrameHeaderSize - within)};
                iov[count++] = iovec{const_cast<char*>(data + from), static_cast<size_t>(n)};
            } else {
                uint64_t skip = within - kFrameHeaderSize;
                iov[count++] = iovec{const_cast<char*>(data + from + skip), static_cast<size_t>(n - skip)};
            }
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = os::SendMsg(l->file.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (OsSysClassify(errno) == kSysInterrupted) continue;
            if (OsSysClassify(errno) != kSysWouldBlock) return false;
            if (!l->sending) {
                bool held = OutcomeHeld(l->out) && l->out.length > 0;
                if (held && !PendingAdmits(l->out.length)) {
                    OutcomeFree(&l->out);
                    return false;  // over the budget
                }
                l->sending = true;
                PendingStart(l);
                if (!Watch(l, EPOLLOUT)) return false;
            }
            return true;
        }
        l->sent += static_cast<uint64_t>(n);
    }
    bool watched = true;
    if (l->sending) {
        watched = Watch(l, EPOLLIN);
        PendingEnd(l);
    }
    l->sending = false;
    OutcomeFree(&l->out);
    return watched;
}

// Starts sending the answer in l->out (its rc and length set).
bool Answer(Connection* l) {
    AnswerHeadPut(l->head, static_cast<uint32_t>(l->out.rc), l->out.length);
    l->streamLength = sizeof l->head + FramedLength(l->out.length);
    l->sent = 0;
    return SendSome(l);
}

// A whole request over the socket: the client is told it is held, and it
// runs only on the client's go. A client that cannot be told at once (gone,
// or its buffer full) is closed: it then answers as failed, and nothing ran.
bool Hold(Connection* l) {
    unsigned char frame[kFrameHeaderSize];
    FrameHeaderPut(frame, kFrameHeld, 0);
    for (;;) {
        ssize_t n = os::Send(l->file.fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        return n == static_cast<ssize_t>(sizeof frame);
    }
}

bool HoldAnswer(Connection* l, bool inRegion, uint32_t seq, unsigned kind, ULONG argc);

bool Execute(Connection* l) {
    if (HungUp(l->file.fd)) return false;
    OsTestAt(OSPOINT_SessionTaken, static_cast<ULONG>(l->file.fd));
    RXSTRING argv[kMaxRequestArgs];
    DecoderArgs(&l->decoder, argv);
    RunRequest(l->decoder.kind, l->decoder.argc, argv, &l->out);
    if (KeepingDirty() && HoldAnswer(l, false, 0, l->decoder.kind, l->decoder.argc)) return true;
    bool open = Answer(l);
    OsTestAt(OSPOINT_SessionAnswered, static_cast<ULONG>(l->file.fd));
    return open;
}

// A shell request against its kind's rules: refused, never executed.
bool Refuse(Connection* l) {
    MAKERXSTRING(l->out.result, l->out.buffer, 0);
    l->out.rc = RC_BADCALL;
    l->out.length = 0;
    return Answer(l);
}

// The server's beat on the turn page, moved while the loop runs (each
// round, each request, each look while it spins), so that clients spin
// only while the server is on a CPU. Null until the page is made.
std::atomic<uint32_t>* g_beat = nullptr;
uint32_t g_beats = 0;
inline void Beat() {
    if (g_beat != nullptr) g_beat->store(++g_beats, std::memory_order_relaxed);
}

// The session's turn page: an empty answer whose first bytes carry the
// page's descriptor, or go without it when there is no page or no room.
bool AnswerTurns(Connection* l) {
    static int page = -1;  // made at the first ask, kept for the server's life
    if (page < 0 && !TurnPageCreate(&page)) page = -1;
    if (page >= 0 && g_beat == nullptr) g_beat = TurnPageBeatMap(page);
    MAKERXSTRING(l->out.result, l->out.buffer, 0);
    l->out.rc = RC_OK;
    l->out.length = 0;
    AnswerHeadPut(l->head, RC_OK, 0);
    l->streamLength = sizeof l->head;
    l->sent = 0;
    if (page >= 0) {
        ssize_t n = SendWithFd(l->file.fd, l->head, sizeof l->head, page, MSG_DONTWAIT);
        if (n > 0) l->sent = static_cast<uint64_t>(n);
        else if (n < 0 && OsSysClassify(errno) != kSysWouldBlock) return false;
    }
    return SendSome(l);
}

bool Control(Connection* l, unsigned op) {
    if (HungUp(l->file.fd)) return false;  // a stop given up on must not happen
    if (op == kControlTurns) return AnswerTurns(l);
    Outcome& out = l->out;
    MAKERXSTRING(out.result, out.buffer, 0);
    // A server that ends with its command refuses to stop before.
    bool refused = op == kControlStop && !g_stoppable;
    out.rc = refused ? RC_BADCALL : RC_OK;
    out.length = 0;
    if (!refused) {
        int n = std::snprintf(out.buffer, sizeof out.buffer, "%ld %lu %d %lu", static_cast<long>(getpid()),
                              static_cast<unsigned long>(IndexCount()), ConnectionCount() - 1, PeerProcessCount() - 1);
        out.length = n > 0 ? static_cast<size_t>(n) : 0;
        if (KeepingOn() && out.length < sizeof out.buffer) {
            // The store: " size sync path", then its read-only cause on a line.
            char keep[sizeof out.buffer];
            KeepingStatus(keep, sizeof keep);
            n = std::snprintf(out.buffer + out.length, sizeof out.buffer - out.length, " %s", keep);
            if (n > 0) out.length += static_cast<size_t>(n);
            if (out.length >= sizeof out.buffer) out.length = sizeof out.buffer - 1;
        }
        out.result.strlength = out.length;
    }
    bool sent = Answer(l);
    if (op == kControlStop && !refused) {
        char c = 's';
        ssize_t ignored = os::Write(g_stopPipe[1], &c, 1);
        (void)ignored;
    }
    return sent;
}

bool AnswerInRegion(Connection* l, uint32_t seq);

// A request published in the region: executed, its answer written back
// there (or, when it does not fit, sent on the socket). False when the
// connection is to close.
bool ExecuteInRegion(Connection* l, uint32_t seq) {
    const Region& ch = l->region;
    RegionControl* ctl = RegionCtl(ch);
    // Adopted only with its first data area whole (RegionAdopt): the head
    // read below stays inside the mapping.
    ZODER_CHECK(ch.size >= kRegionDataOffset + kRegionFirstData, "a region taken smaller than its first data");
    if (!RegionTake(ctl, seq)) return true;  // withdrawn: its client has given up
    OsTestAt(OSPOINT_SessionTaken, static_cast<ULONG>(l->file.fd));
    // Checked and copied out first: the client may write to the region
    // meanwhile.
    unsigned char* data = RegionData(ch);
    size_t room = RegionDataSize(ch);
    RegionRequest r;
    if (RegionRequestRead(data, room, &r) != kRegionOk) {
        RegionRequestFree(&r);
        return false;
    }
    // The pool is offered the interpreter's own 256 bytes, as for a call in
    // process; a longer value comes in its storage and is copied into the
    // data area, which the request no longer needs.
    RunRequest(r.head.kind, r.head.argc, r.argv, &l->out);
    unsigned kind = r.head.kind;
    ULONG argc = r.head.argc;
    RegionRequestFree(&r);
    if (KeepingDirty() && HoldAnswer(l, true, seq, kind, argc)) return true;
    return AnswerInRegion(l, seq);
}

// The answer to the region's request seq, in the region or the socket.
bool AnswerInRegion(Connection* l, uint32_t seq) {
    const Region& ch = l->region;
    RegionControl* ctl = RegionCtl(ch);
    unsigned char* data = RegionData(ch);
    size_t room = RegionDataSize(ch);
    Outcome& out = l->out;
    bool inRegion = out.length <= room;
    if (inRegion && out.length > 0) std::memcpy(data, out.result.strptr, out.length);
    ctl->answerRc = static_cast<uint32_t>(out.rc);
    ctl->answerWhere = inRegion ? kAnswerInRegion : kAnswerInSocket;
    ctl->answerLength = out.length;
    // The client sleeps on ansSeq when it said so; an answer in the socket
    // wakes it by its bytes too.
    if (RegionStoreThenLoad(ctl->ansSeq, seq, ctl->clientSleeping) != 0) RegionWakeClient(ctl);
    bool open = true;
    if (inRegion) OutcomeFree(&out);
    else open = Answer(l);
    OsTestAt(OSPOINT_SessionAnswered, static_cast<ULONG>(l->file.fd));
    return open;
}

// Answers held until the turn's changes are kept: a connection holds at
// most one (it is not read, nor its region looked at, meanwhile) and none
// closes before the turn ends.
struct HeldAnswer {
    Connection* l;
    bool inRegion;
    uint32_t seq;
    unsigned kind;
    ULONG argc;
};
constexpr size_t kHeldMax = 1024;
HeldAnswer g_held[kHeldMax];
size_t g_heldCount = 0;

void EndTurn();

// A connection about to close takes its held answer with it.
void Close(Connection* l) {
    if (l->answerHeld) {
        for (size_t i = 0; i < g_heldCount; ++i)
            if (g_held[i].l == l) g_held[i--] = g_held[--g_heldCount];
        l->answerHeld = false;
    }
    ConnectionClose(l);
}

bool HoldAnswer(Connection* l, bool inRegion, uint32_t seq, unsigned kind, ULONG argc) {
    if (g_heldCount == kHeldMax) EndTurn();
    if (!KeepingDirty()) return false;  // kept already: answered at once
    g_held[g_heldCount++] = HeldAnswer{l, inRegion, seq, kind, argc};
    l->answerHeld = true;
    return true;
}

// Commits the turn, then sends its answers: when the commit failed, each
// change's answer says failed (the pool was put back).
void EndTurn() {
    if (!KeepingDirty() && g_heldCount == 0) return;
    bool kept = KeepingCommit();
    const char* why = kept ? nullptr : KeepingReadOnly();
    size_t count = g_heldCount;
    g_heldCount = 0;
    for (size_t i = 0; i < count; ++i) {
        const HeldAnswer& h = g_held[i];
        Connection* l = h.l;
        l->answerHeld = false;
        if (!kept && Changes(h.kind, h.argc)) FailChange(h.kind, why != nullptr ? why : "not kept", &l->out);
        bool open = h.inRegion ? AnswerInRegion(l, h.seq) : Answer(l);
        if (!h.inRegion) OsTestAt(OSPOINT_SessionAnswered, static_cast<ULONG>(l->file.fd));
        if (!open) Close(l);
    }
}

// Answers what a whole frame or request asks; false when the connection is
// to close.
bool Handle(Connection* l, DecodeStatus status) {
    const RequestDecoder& d = l->decoder;
    if (status == kDecodeRequest) return Hold(l);
    if (status == kDecodeGo) return d.refused ? Refuse(l) : Execute(l);
    if (status == kDecodeControl) return Control(l, d.controlOp);
    if (status == kDecodeRegion) {
        // A new region replaces the old; its requests count from 1.
        int offered = l->offeredFd;
        l->offeredFd = -1;
        Deactivate(l);
        RegionRelease(&l->region);
        l->last = 0;
        if (offered < 0) return false;
        bool adopted = RegionAdopt(offered, d.regionSize, &l->region);
        CloseLater(offered);
        // A new region's flag says awake: it is looked at from now on.
        if (adopted) Activate(l);
        return adopted;
    }
    return status == kDecodeMore;  // else malformed, or too large for memory: never executed
}

// A receive that also takes a region's descriptor (at most one waiting:
// more, or any other passed right, is a fault of the client's). Every
// receive takes passed descriptors, also one into a value's storage:
// those a receive left behind the kernel would close on this thread.
ssize_t ReceiveFrames(Connection* l, void* buf, size_t n) {
    int passed[kMaxPassedFds];
    size_t count = 0;
    bool bad = false;
    ssize_t got = ReceiveWithFds(l->file.fd, buf, n, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, passed, &count, &bad);
    if (got < 0) return got;
    for (size_t i = 0; i < count; ++i) {
        if (l->offeredFd < 0 && !bad) {
            l->offeredFd = passed[i];
        } else {
            CloseLater(passed[i]);
            bad = true;
        }
    }
    if (bad) {
        errno = EPROTO;
        return -1;
    }
    return got;
}

// Takes what the socket holds, a bounded amount per call (the rest waits
// for the next round). False when the connection is to close: the client
// closed or died (a half request is dropped whole), or broke the protocol.
bool ReadSome(Connection* l) {
    RequestDecoder& d = l->decoder;
    for (int reads = 0; reads < kReadsPerLook && !l->sending && !l->answerHeld; ++reads) {
        // A value's bytes go straight to their storage.
        size_t room = 0;
        char* to = DecoderRoom(&d, &room);
        ssize_t n = to != nullptr ? ReceiveFrames(l, to, room) : ReceiveFrames(l, g_in, kReadSize);
        if (n < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        if (n < 0) return OsSysClassify(errno) == kSysWouldBlock;
        if (n == 0) return false;
        if (to != nullptr) {
            if (!Handle(l, DecoderFilled(&d, static_cast<size_t>(n)))) return false;
            continue;
        }
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            if (l->sending || l->answerHeld) return false;  // a request before the last answer went out
            size_t used = 0;
            DecodeStatus status = DecoderFeed(&d, g_in + at, static_cast<size_t>(n) - at, &used);
            at += used;
            if (!Handle(l, status)) return false;
        }
    }
    return true;
}

// Whether the region holds a request not yet taken, and may be served now.
bool Published(const Connection* l) {
    if (l->region.base == nullptr || l->sending || l->answerHeld) return false;
    size_t room = 0;
    if (DecoderRoom(&l->decoder, &room) != nullptr || l->decoder.held) return false;  // a socket request is under way
    return RegionCtl(l->region)->reqSeq.load(std::memory_order_acquire) != l->last;
}

bool AnyPublished() {
    for (int i = 0; i < g_activeCount; ++i)
        if (Published(g_active[i])) return true;
    return false;
}

// The loop's look for work, which moves the beat: it runs while the loop
// spins.
bool PendingAndBeat() {
    Beat();
    return AnyPublished();
}

// Serves each active region's published request once, and retires those
// idle for long; whether any was served.
bool ServeRegions() {
    bool worked = false;
    unsigned round = NextRound();
    for (int i = 0; i < g_activeCount;) {
        Connection* l = g_active[i];
        if (!Published(l)) {
            // Retiring moves the last active region to i.
            if (!RetireIfIdle(l, round)) ++i;
            continue;
        }
        worked = true;
        l->lastRound = round;
        l->last = RegionCtl(l->region)->reqSeq.load(std::memory_order_acquire);
        Beat();
        if (ExecuteInRegion(l, l->last))
            ++i;
        else
            Close(l);  // the last active region moves to i
    }
    return worked;
}

// Bytes from a client, or room for an answer to it.
void OnConnection(LoopFile* f, uint32_t events) {
    auto* l = reinterpret_cast<Connection*>(f);
    // Bytes from a client whose region is retired: a wake frame, most
    // likely, for a request published there.
    Activate(l);
    bool open = true;
    if (l->sending && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) open = SendSome(l);
    if (open && !l->sending && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) open = ReadSome(l);
    if (!open) Close(l);
}

// The loop's timer, once it served nothing for kGiveBackIdleNanos: the
// allocator's free memory given back (what the interpreter keeps for itself
// stays). Served meanwhile: looked at again as long after.
bool GiveBackWhenIdle() {
    if (g_served != g_servedAtArm) {
        g_servedAtArm = g_served;
        LoopTimerSet(os::MonotonicNanos() + timing::kGiveBackIdleNanos, GiveBackWhenIdle);
        return false;
    }
    malloc_trim(0);
    IndexFallenReset();
    g_setBytes = 0;
    return true;
}

// Before the loop sleeps: the regions retired, and after drops or sets that
// freed much, the give-back set for when the loop stays idle (unless the
// timer waits for something else: then at a later sleep).
bool BeforeSleep() {
    if (!RetireAll()) return false;
    if ((IndexFallen() >= timing::kGiveBackVariables || g_setBytes >= timing::kGiveBackSetBytes) &&
        !LoopTimerArmed()) {
        g_servedAtArm = g_served;
        LoopTimerSet(os::MonotonicNanos() + timing::kGiveBackIdleNanos, GiveBackWhenIdle);
    }
    return true;
}

void LoopEnded();

void Loop() {
    char msg[512];
    if (!KeepingRestore(msg, sizeof msg)) {
        LoopEnded();  // the start says why (KeepingRestoreFailure)
        for (;;) os::Pause();
    }
    static const LoopWork work = {ServeRegions, PendingAndBeat, BeforeSleep, EndTurn};
    LoopRun(work);
}

// The instance ended under the loop: nothing can be served. Every client
// is told at once by its connection's end, and the server stops.
void LoopEnded() {
    ConnectionsEndAll();
    char c = 'e';
    ssize_t ignored = os::Write(g_stopPipe[1], &c, 1);
    (void)ignored;
}

}  // namespace

bool SessionServerPrepare(int listenFd, bool stoppable) {
    g_stoppable = stoppable;
    g_in = static_cast<unsigned char*>(std::malloc(kReadSize));
    if (g_in == nullptr || !LoopInit() || !CloserStart() || os::Pipe(g_stopPipe, O_CLOEXEC) != 0 ||
        !ConnectionsListen(listenFd, OnConnection))
        return false;
    ServerSetPoolLoop(Loop, LoopEnded);
    return true;
}

bool SessionServerServe() {
    // The loop runs on the server's thread from its start on.
    return StartServer() == 0 && ServerState() == kServing;
}

void SessionServerAwaitStop() {
    char c;
    while (os::Read(g_stopPipe[0], &c, 1) < 0 && OsSysClassify(errno) == kSysInterrupted) {
    }
}
