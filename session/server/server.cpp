// Session server: one loop, on the variable server's own thread, that
// accepts connections, checks each peer, and takes requests from each
// connection's shared region or its socket, running each with the
// in-process calls' own steps. The pool serves one request at a time
// anyway; serving from its thread makes a call one wake-up each way, as a
// raw round trip is, instead of passing through a connection thread and
// the hand-off as well.
//
// Invariants:
//  - Only the loop's thread touches the connections, their regions and the
//    pool; the stop pipe is the one thing it shares (with main).
//  - Sockets are non-blocking: no client, however slow or stopped, holds
//    the loop. An answer the socket cannot take at once is kept with its
//    connection and sent as room comes (EPOLLOUT); meanwhile that
//    connection is not read, and a request it sends before the answer is
//    out is a fault that closes it.
//  - Sleeping is Dekker's pattern per region (region_layout.h). Only
//    active regions are looked at each round: one that has carried nothing
//    for kIdleRounds rounds is retired (its sleeping flag set, its sequence
//    read once more), so its client's next request comes with a wake frame,
//    which makes it active again. Before the loop sleeps every active region
//    is retired that way; idle connections cost a round nothing.
//  - Nothing runs that its client may have given up on: a region request
//    is taken against the client's withdrawal (RegionTake), a request over
//    the socket runs only on its client's go (protocol.h), and a
//    request or control whose connection has hung up is dropped.
//  - No descriptor that came from a client is closed on the loop's thread
//    (a close can block: a passed socket lingering on unsent data, or a
//    connection whose unread bytes carry such descriptors); the closer
//    thread closes them.
//  - Answers waiting for a slow reader hold the pool's copy of a long
//    value. Together they hold at most kPendingBudget bytes, or one answer
//    alone of any length: an answer that would go over is not sent, its
//    connection is closed (its caller answers as with no server). Only what
//    fetches a value answers that long: a set's answer is short.
#include "session/policy.h"
#include "session/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/frame.h"
#include "package/result_string.h"
#include "platform/os_futex.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"
#include "vars/pool_request.h"
#include "vars/server.h"
#include "session/transport/fd_passing.h"
#include "session/transport/region.h"
#include "session/transport/turns.h"
#include "session/transport/waits.h"
#include "session/wire/region_request.h"
#include "session/wire/protocol.h"
#include "session/server/name_index.h"
#include "vars/shared_functions.h"

namespace {

// Connections served at once; more are closed at accept.
constexpr int kMaxConnections = 4096;
constexpr size_t kReadSize = 64 * 1024;
constexpr int kEvents = 64;
// An active region that carried nothing for this many rounds is retired.
constexpr unsigned kIdleRounds = 64;
// Bytes of long answers waiting for slow readers (one alone may be longer).
constexpr uint64_t kPendingBudget = uint64_t{256} * 1024 * 1024;
// While the loop spins, the sockets are looked at once in this many looks
// at the active regions.
constexpr unsigned kChecksPerPoll = 64;
// Sockets are looked at after this many rounds that found work in the
// regions, so that a busy region cannot keep new connections out.
constexpr unsigned kRoundsPerPoll = 16;
// After the process ran out of descriptors or memory at accept: how long
// new connections wait, so that some can end.
using timing::kAcceptPauseNanos;

static_assert(kRequestValue == kShrCallValue && kRequestDrop == kShrCallDrop, "one numbering of calls");

// One call's outcome: the code, and the result in the interpreter's
// 256 bytes or, for a long value, in the pool's storage.
struct Outcome {
    APIRET rc;
    RXSTRING result;
    size_t length;  // of the result to send: 0 unless rc is RC_OK
    char buffer[kResultBufferSize];
};

void OutcomeFree(Outcome* out) {
    if (out->result.strptr != nullptr && out->result.strptr != out->buffer)
        RexxFreeMemory(out->result.strptr);  // the pool's storage for a long value
    out->result.strptr = nullptr;
}

struct Link {
    int fd;
    pid_t peer;
    RequestDecoder decoder;
    Region region;
    uint32_t last;   // the last request taken from the region
    int offeredFd;   // a region's descriptor received, not yet adopted
    int index;       // in g_links
    int active;      // in g_active, or -1: the region is retired (or none)
    unsigned lastRound;  // the round it last carried a request
    uint64_t held;   // bytes of the pool's storage a waiting answer holds
    // An answer going out through the socket: its head and result, and how
    // many bytes of the whole (head, then data frames) have gone.
    bool sending;
    Outcome out;
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    uint64_t streamLength;
    uint64_t sent;
};

int g_listenFd = -1;
bool g_stoppable = false;
int g_stopPipe[2] = {-1, -1};
int g_epoll = -1;
Link* g_links[kMaxConnections];
int g_linkCount = 0;
Link* g_active[kMaxConnections];
int g_activeCount = 0;
unsigned g_round = 0;
uint64_t g_pendingBytes = 0;
int g_pendingCount = 0;
unsigned char* g_in = nullptr;  // the loop's receive buffer
bool g_acceptPaused = false;
uint64_t g_acceptResume = 0;

unsigned long PeerProcessCount() {
    unsigned long n = 0;
    for (int i = 0; i < g_linkCount; ++i) {
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = g_links[j]->peer == g_links[i]->peer;
        if (!seen) ++n;
    }
    return n;
}

// The closer: a queue of descriptors to close, and its thread. The queue
// holds as many as the process may have open, so it fills only if the
// limit is raised later; a descriptor that finds it full is left open.
pthread_mutex_t g_closerLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_closerWake = PTHREAD_COND_INITIALIZER;
int* g_closerRing = nullptr;
size_t g_closerSize = 0, g_closerHead = 0, g_closerCount = 0;

void* CloserMain(void*) {
    pthread_mutex_lock(&g_closerLock);
    for (;;) {
        while (g_closerCount == 0) pthread_cond_wait(&g_closerWake, &g_closerLock);
        int fd = g_closerRing[g_closerHead];
        g_closerHead = (g_closerHead + 1) % g_closerSize;
        --g_closerCount;
        pthread_mutex_unlock(&g_closerLock);
        close(fd);
        pthread_mutex_lock(&g_closerLock);
    }
    return nullptr;
}

bool CloserStart() {
    rlimit lim;
    size_t size = 4096;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > size)
        size = lim.rlim_cur < (rlim_t{1} << 20) ? static_cast<size_t>(lim.rlim_cur) : size_t{1} << 20;
    g_closerRing = static_cast<int*>(std::malloc(size * sizeof(int)));
    if (g_closerRing == nullptr) return false;
    g_closerSize = size;
    // The thread takes no signal meant for the process.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    int err = os::ThreadCreate(&t, CloserMain, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) return false;
    pthread_detach(t);
    return true;
}

void CloseLater(int fd) {
    pthread_mutex_lock(&g_closerLock);
    if (g_closerCount < g_closerSize) {
        g_closerRing[(g_closerHead + g_closerCount) % g_closerSize] = fd;
        ++g_closerCount;
        pthread_cond_signal(&g_closerWake);
    }
    pthread_mutex_unlock(&g_closerLock);
}

// Whether the client has closed or shut down its side: what it sent is then
// not executed, as it may have given up on the answer.
bool HungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do {
        n = os::Poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;  // a hang-up, an error, or a poll that failed: not executed
}

// A region whose flag says "awake": looked at every round.
void Activate(Link* l) {
    if (l->active >= 0 || l->region.base == nullptr) return;
    RegionCtl(l->region)->serverSleeping.store(0, std::memory_order_relaxed);
    assert(g_activeCount < kMaxConnections);
    l->active = g_activeCount;
    l->lastRound = g_round;
    g_active[g_activeCount++] = l;
}

void Deactivate(Link* l) {
    if (l->active < 0) return;
    assert(g_active[l->active] == l);
    Link* moved = g_active[--g_activeCount];
    g_active[l->active] = moved;
    moved->active = l->active;
    l->active = -1;
}

// Retires an active region unless a request was published meanwhile.
bool Retire(Link* l) {
    RegionControl* ctl = RegionCtl(l->region);
    if (RegionStoreThenLoad(ctl->serverSleeping, 1, ctl->reqSeq) != l->last) {
        ctl->serverSleeping.store(0, std::memory_order_relaxed);
        return false;
    }
    Deactivate(l);
    return true;
}

void PendingStart(Link* l) {
    assert(l->sending);
    l->held = l->out.result.strptr != l->out.buffer ? l->out.length : 0;
    g_pendingBytes += l->held;
    ++g_pendingCount;
}

void PendingEnd(Link* l) {
    assert(l->sending && g_pendingCount > 0 && g_pendingBytes >= l->held);
    g_pendingBytes -= l->held;
    --g_pendingCount;
    l->held = 0;
}

// The same call as ShrLocalValue or ShrLocalDrop makes, its trips made on
// this thread, the pool's.
void RunRequest(unsigned kind, ULONG argc, PRXSTRING argv, Outcome* out) {
    MAKERXSTRING(out->result, out->buffer, sizeof out->buffer);
    if (VarsKindKnown(kind)) {
        out->rc = WalkExecute(kind, argc, argv, &out->result);
    } else {
        WalkNote note;
        WalkBeforeCall(kind, argc, argv, &note);
        out->rc = ShrCallHere(kind, argc, argv, &out->result);
        WalkAfterCall(note, kind, argc, argv, out->result);
    }
    out->length = out->rc == RC_OK && out->result.strptr != nullptr ? out->result.strlength : 0;
}

// False when the loop could not be told: the connection is then closed, as
// it would never be looked at again.
bool Watch(Link* l, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = l;
    return os::EpollCtl(g_epoll, EPOLL_CTL_MOD, l->fd, &ev) == 0;
}

// Sends what the socket takes of the pending answer. False when the
// connection is to close; l->sending is false once all has gone.
bool SendSome(Link* l) {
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
        ssize_t n = os::SendMsg(l->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (OsSysClassify(errno) != kSysWouldBlock) return false;
            if (!l->sending) {
                bool held = l->out.result.strptr != l->out.buffer && l->out.length > 0;
                if (held && g_pendingCount > 0 &&
                    g_pendingBytes + l->out.length > kPendingBudget) {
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
bool Answer(Link* l) {
    AnswerHeadPut(l->head, static_cast<uint32_t>(l->out.rc), l->out.length);
    uint64_t frames = (l->out.length + kMaxFramePayload - 1) / kMaxFramePayload;
    l->streamLength = sizeof l->head + frames * kFrameHeaderSize + l->out.length;
    l->sent = 0;
    return SendSome(l);
}

// A whole request over the socket: the client is told it is held, and it
// runs only on the client's go. A client that cannot be told at once (gone,
// or its buffer full) is closed: it then answers as failed, and nothing ran.
bool Hold(Link* l) {
    unsigned char frame[kFrameHeaderSize];
    FrameHeaderPut(frame, kFrameHeld, 0);
    for (;;) {
        ssize_t n = os::Send(l->fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof frame);
    }
}

bool Execute(Link* l) {
    if (HungUp(l->fd)) return false;
    OsTestAt(OSPOINT_SessionTaken, static_cast<ULONG>(l->fd));
    RXSTRING argv[kMaxRequestArgs];
    DecoderArgs(&l->decoder, argv);
    RunRequest(l->decoder.kind, l->decoder.argc, argv, &l->out);
    bool open = Answer(l);
    OsTestAt(OSPOINT_SessionAnswered, static_cast<ULONG>(l->fd));
    return open;
}

// A shell request against its kind's rules: refused, never executed.
bool Refuse(Link* l) {
    MAKERXSTRING(l->out.result, l->out.buffer, 0);
    l->out.rc = RC_BADCALL;
    l->out.length = 0;
    return Answer(l);
}

// The session's turn page: an empty answer whose first bytes carry the
// page's descriptor, or go without it when there is no page or no room.
bool AnswerTurns(Link* l) {
    static int page = -1;  // made at the first ask, kept for the server's life
    if (page < 0 && !TurnPageCreate(&page)) page = -1;
    MAKERXSTRING(l->out.result, l->out.buffer, 0);
    l->out.rc = RC_OK;
    l->out.length = 0;
    AnswerHeadPut(l->head, RC_OK, 0);
    l->streamLength = sizeof l->head;
    l->sent = 0;
    if (page >= 0) {
        ssize_t n = SendWithFd(l->fd, l->head, sizeof l->head, page, MSG_DONTWAIT);
        if (n > 0) l->sent = static_cast<uint64_t>(n);
        else if (n < 0 && OsSysClassify(errno) != kSysWouldBlock) return false;
    }
    return SendSome(l);
}

bool Control(Link* l, unsigned op) {
    if (HungUp(l->fd)) return false;  // a stop given up on must not happen
    if (op == kControlTurns) return AnswerTurns(l);
    Outcome& out = l->out;
    MAKERXSTRING(out.result, out.buffer, 0);
    // A server that ends with its command refuses to stop before.
    bool refused = op == kControlStop && !g_stoppable;
    out.rc = refused ? RC_BADCALL : RC_OK;
    out.length = 0;
    if (!refused) {
        int n = std::snprintf(out.buffer, sizeof out.buffer, "%ld %lu %d %lu", static_cast<long>(getpid()),
                              static_cast<unsigned long>(WalkCount()), g_linkCount - 1, PeerProcessCount() - 1);
        out.length = n > 0 ? static_cast<size_t>(n) : 0;
        out.result.strlength = out.length;
    }
    bool sent = Answer(l);
    if (op == kControlStop && !refused) {
        char c = 's';
        ssize_t ignored = write(g_stopPipe[1], &c, 1);
        (void)ignored;
    }
    return sent;
}

// A request published in the region: executed, its answer written back
// there (or, when it does not fit, sent on the socket). False when the
// connection is to close.
bool ExecuteInRegion(Link* l, uint32_t seq) {
    const Region& ch = l->region;
    RegionControl* ctl = RegionCtl(ch);
    if (!RegionTake(ctl, seq)) return true;  // withdrawn: its client has given up
    OsTestAt(OSPOINT_SessionTaken, static_cast<ULONG>(l->fd));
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
    Outcome& out = l->out;
    RunRequest(r.head.kind, r.head.argc, r.argv, &out);
    RegionRequestFree(&r);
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
    OsTestAt(OSPOINT_SessionAnswered, static_cast<ULONG>(l->fd));
    return open;
}

// Answers what a whole frame or request asks; false when the connection is
// to close.
bool Handle(Link* l, DecodeStatus status) {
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
ssize_t ReceiveFrames(Link* l, void* buf, size_t n) {
    int passed[kMaxPassedFds];
    size_t count = 0;
    bool bad = false;
    ssize_t got = ReceiveWithFds(l->fd, buf, n, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, passed, &count, &bad);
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
bool ReadLink(Link* l) {
    RequestDecoder& d = l->decoder;
    for (int reads = 0; reads < 16 && !l->sending; ++reads) {
        // A value's bytes go straight to their storage.
        size_t room = 0;
        char* to = DecoderRoom(&d, &room);
        ssize_t n = to != nullptr ? ReceiveFrames(l, to, room) : ReceiveFrames(l, g_in, kReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return OsSysClassify(errno) == kSysWouldBlock;
        if (n == 0) return false;
        if (to != nullptr) {
            if (!Handle(l, DecoderFilled(&d, static_cast<size_t>(n)))) return false;
            continue;
        }
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            if (l->sending) return false;  // a request before the last answer went out
            size_t used = 0;
            DecodeStatus status = DecoderFeed(&d, g_in + at, static_cast<size_t>(n) - at, &used);
            at += used;
            if (!Handle(l, status)) return false;
        }
    }
    return true;
}

void CloseLink(Link* l) {
    if (l->sending) {
        PendingEnd(l);
        OutcomeFree(&l->out);
    }
    if (l->offeredFd >= 0) CloseLater(l->offeredFd);
    Deactivate(l);
    RegionRelease(&l->region);
    DecoderFree(&l->decoder);
    // A failed removal needs nothing more: the socket's end removes it.
    os::EpollCtl(g_epoll, EPOLL_CTL_DEL, l->fd, nullptr);
    // The client sees the end now, however long the closer takes.
    shutdown(l->fd, SHUT_RDWR);
    CloseLater(l->fd);
    Link* moved = g_links[--g_linkCount];
    g_links[l->index] = moved;
    moved->index = l->index;
    std::free(l);
}

// Whether the region holds a request not yet taken, and may be served now.
bool Published(const Link* l) {
    if (l->region.base == nullptr || l->sending) return false;
    size_t room = 0;
    if (DecoderRoom(&l->decoder, &room) != nullptr || l->decoder.held) return false;  // a socket request is under way
    return RegionCtl(l->region)->reqSeq.load(std::memory_order_acquire) != l->last;
}

bool AnyPublished() {
    for (int i = 0; i < g_activeCount; ++i)
        if (Published(g_active[i])) return true;
    return false;
}

// While the loop spins: a request in an active region, or (every
// kChecksPerPoll looks) something on the sockets, g_socketsReady then.
bool g_socketsReady = false;
unsigned g_readyChecks = 0;
bool Ready() {
    if (AnyPublished()) return true;
    if (++g_readyChecks % kChecksPerPoll != 0) return false;
    pollfd p{g_epoll, POLLIN, 0};
    g_socketsReady = os::Poll(&p, 1, 0) > 0;
    return g_socketsReady;
}

// Serves each active region's published request once, and retires those
// idle for long; whether any was served.
bool ServeRegions() {
    bool worked = false;
    ++g_round;
    for (int i = 0; i < g_activeCount;) {
        Link* l = g_active[i];
        if (!Published(l)) {
            // Retiring moves the last active region to i.
            if (g_round - l->lastRound <= kIdleRounds || !Retire(l)) ++i;
            continue;
        }
        worked = true;
        l->lastRound = g_round;
        l->last = RegionCtl(l->region)->reqSeq.load(std::memory_order_acquire);
        if (ExecuteInRegion(l, l->last))
            ++i;
        else
            CloseLink(l);  // the last active region moves to i
    }
    return worked;
}

// Before the loop sleeps: every active region retired, or false when one
// has a request after all (those retired stay so: a wake frame brings them
// back).
bool RetireAll() {
    while (g_activeCount > 0)
        if (!Retire(g_active[g_activeCount - 1])) return false;
    return true;
}

void PauseAccept() {
    // Still watched when the removal fails: the loop then looks at the
    // socket each round until the pause ends, and accepts nothing more.
    os::EpollCtl(g_epoll, EPOLL_CTL_DEL, g_listenFd, nullptr);
    g_acceptPaused = true;
    g_acceptResume = os::MonotonicNanos() + kAcceptPauseNanos;
}

void ResumeAccept() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (os::EpollCtl(g_epoll, EPOLL_CTL_ADD, g_listenFd, &ev) == 0 || errno == EEXIST) g_acceptPaused = false;
}

void AcceptAll() {
    for (int accepted = 0; accepted < 64; ++accepted) {
        int fd = os::Accept(g_listenFd, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: let connections end first.
            if (OsSysClassify(errno) == kSysNoRoom) PauseAccept();
            return;
        }
        ucred peer;
        socklen_t len = sizeof peer;
        // Only processes of the server's own user.
        Link* l = nullptr;
        if (os::GetSockOpt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid() ||
            g_linkCount >= kMaxConnections || (l = static_cast<Link*>(std::calloc(1, sizeof(Link)))) == nullptr) {
            shutdown(fd, SHUT_RDWR);
            CloseLater(fd);  // bytes already sent may carry descriptors
            continue;
        }
        int room = kSocketSendBuffer;
        os::SetSockOpt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // a smaller one only costs time
        l->fd = fd;
        l->peer = peer.pid;
        l->region = Region{nullptr, 0};
        l->offeredFd = -1;
        l->active = -1;
        DecoderInit(&l->decoder);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = l;
        if (os::EpollCtl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            DecoderFree(&l->decoder);
            std::free(l);
            CloseLater(fd);
            continue;
        }
        l->index = g_linkCount;
        g_links[g_linkCount++] = l;
    }
}

void Loop() {
    RegionSpin spin;
    unsigned rounds = 0;
    epoll_event events[kEvents];
    for (;;) {
        bool worked = ServeRegions();
        if (worked && ++rounds % kRoundsPerPoll != 0) continue;
        int timeout = 0;
        if (!worked) {
            // Awake while a request is likely soon, then asleep, the clients
            // told so. The sockets (wake frames of retired regions among
            // them) are looked at now and then while awake.
            g_socketsReady = false;
            if (spin.Spin(Ready)) {
                if (!g_socketsReady) continue;
            } else {
                if (!RetireAll()) continue;
                timeout = -1;
            }
        }
        if (g_acceptPaused) {
            uint64_t now = os::MonotonicNanos();
            if (now >= g_acceptResume) ResumeAccept();
            else if (timeout != 0) timeout = static_cast<int>((g_acceptResume - now) / 1000000 + 1);
        }
        int n = os::EpollWait(g_epoll, events, kEvents, timeout);  // a failure: a round with nothing seen
        for (int i = 0; i < n; ++i) {
            auto* l = static_cast<Link*>(events[i].data.ptr);
            if (l == nullptr) {
                AcceptAll();
                continue;
            }
            // Bytes from a client whose region is retired: a wake frame,
            // most likely, for a request published there.
            Activate(l);
            bool open = true;
            if (l->sending && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) open = SendSome(l);
            if (open && !l->sending && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
                open = ReadLink(l);
            if (!open) CloseLink(l);
        }
    }
}

// The instance ended under the loop: nothing can be served. Every client
// is told at once by its connection's end, and the server stops.
void LoopEnded() {
    for (int i = 0; i < g_linkCount; ++i) {
        shutdown(g_links[i]->fd, SHUT_RDWR);
        CloseLater(g_links[i]->fd);
    }
    g_linkCount = 0;
    g_activeCount = 0;
    close(g_listenFd);
    char c = 'e';
    ssize_t ignored = write(g_stopPipe[1], &c, 1);
    (void)ignored;
}

}  // namespace

bool SessionServerStart(int listenFd, bool stoppable) {
    g_stoppable = stoppable;
    g_listenFd = listenFd;
    g_in = static_cast<unsigned char*>(std::malloc(kReadSize));
    g_epoll = os::EpollCreate(EPOLL_CLOEXEC);
    int flags = os::FileFlags(listenFd, -1);
    if (g_in == nullptr || g_epoll < 0 || !CloserStart() || os::Pipe(g_stopPipe, O_CLOEXEC) != 0 || flags < 0 ||
        os::FileFlags(listenFd, flags | O_NONBLOCK) != 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listening socket
    if (os::EpollCtl(g_epoll, EPOLL_CTL_ADD, listenFd, &ev) != 0) return false;
    ServerSetPoolLoop(Loop, LoopEnded);
    if (ModuleEntry(0, 0) != 1) return false;
    // The loop runs on the server's thread from its start on.
    return StartServer() == 0 && ServerState() == kServing;
}

void SessionServerAwaitStop() {
    char c;
    while (read(g_stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
}
