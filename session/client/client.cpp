// Client side of a session: the decision, a pool of connections to the
// session's server shared by the process's threads, and one call's exchange.
// A call that cannot reach the server, or loses it before the answer, is
// answered as after a failed start of the in-process server.
#include "session/policy.h"
#include "session/client/client.h"
#include "platform/os_syscall.h"

#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/frame.h"
#include "package/result_string.h"
#include "session/transport/fd_passing.h"
#include "session/transport/region.h"
#include "session/transport/turns.h"
#include "session/transport/waits.h"
#include "session/transport/socket_path.h"
#include "session/wire/protocol.h"

namespace {

constexpr int kWaitSeconds = static_cast<int>(timing::kSessionWaitNanos / timing::kNanosPerSecond);

enum Decision { kNoSession, kSession, kUnusable };

// Decided per process: the pid the decision was made in, the thread
// making it (by pid, so that a fork in mid-decision does not block the
// child), and what it found.
std::atomic<pid_t> g_decidedPid{0};
// What every call reads: set once the decision is made, cleared in a forked
// child by the fork hook (a system call per call, getpid, would cost about
// as much as the in-process call itself).
std::atomic<bool> g_decided{false};
std::atomic<pid_t> g_deciderPid{0};
std::atomic<int> g_decision{kNoSession};
char g_socketPath[sizeof(sockaddr_un::sun_path)];
char g_socketDir[sizeof(sockaddr_un::sun_path)];
char g_sessionName[kMaxSessionName + 1];
// Whether this process has said on stderr that its session is out of reach.
std::atomic<bool> g_told{false};

// Connections kept for reuse, each with its shared region once it has
// carried a call; a thread that finds all in use makes one of its own for
// the call, which goes over the socket alone. fdPlusOne 0: no connection in
// that slot. Everything but busy belongs to the thread that holds the slot.
constexpr unsigned kPoolSize = 64;
struct PoolSlot {
    std::atomic<int> busy{0};
    int fdPlusOne{0};
    Region channel{nullptr, 0};
    uint32_t seq{0};        // the last request published in the region
    size_t wantData{0};     // the data area a long answer asked for
    RegionSpin spin{{}, true};
};
PoolSlot g_pool[kPoolSize] = {};
thread_local unsigned t_slotHint = 0;

// The parent's connections are never a child's: their bytes would mix
// with the parent's. Only the forking thread exists in the child.
void ForgetPool() {
    for (PoolSlot& slot : g_pool) {
        if (slot.fdPlusOne != 0) close(slot.fdPlusOne - 1);
        slot.fdPlusOne = 0;
        slot.channel = Region{nullptr, 0};  // never mapped in the child
        slot.seq = 0;
        slot.wantData = 0;
        slot.busy.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

// The child chooses again, from the environment its parent read, and owns
// no connection of its parent's.
void SessionAfterForkChild() {
    ForgetPool();
    RegionSpinAfterForkChild();
    g_decidedPid.store(0, std::memory_order_relaxed);
    g_deciderPid.store(0, std::memory_order_relaxed);
    g_decided.store(false, std::memory_order_relaxed);
    g_told.store(false, std::memory_order_relaxed);
}

namespace {

// From the environment as read at the package's load: other threads may
// change it at any time (a REXX VALUE(..., 'ENVIRONMENT') call).
int Decide() {
    const char* name = SessionEnvironmentName();
    if (name == nullptr || name[0] == '\0') return kNoSession;
    g_socketDir[0] = '\0';
    size_t n = 0;
    for (; name[n] != '\0' && n < kMaxSessionName; ++n)  // for the message only
        g_sessionName[n] = name[n] > ' ' && name[n] < 0x7f ? name[n] : '?';
    g_sessionName[n] = '\0';
    if (!SessionNameValid(name)) return kUnusable;
    SessionDirStatus dir = SessionDirectory(g_socketDir, sizeof g_socketDir, false);
    if (dir == kDirTooLong || dir == kDirNoHome) return kUnusable;
    if (!SessionFilePath(g_socketDir, name, ".sock", g_socketPath, sizeof g_socketPath))
        return kUnusable;
    return kSession;
}

void DecideOnce(pid_t me) {
    for (;;) {
        pid_t decider = g_deciderPid.load(std::memory_order_acquire);
        if (decider == me) {  // another thread of ours is at it
            if (g_decidedPid.load(std::memory_order_acquire) == me) return;
            sched_yield();
            continue;
        }
        if (g_deciderPid.compare_exchange_weak(decider, me, std::memory_order_acq_rel)) break;
    }
    if (g_decidedPid.load(std::memory_order_acquire) == me) return;
    g_decision.store(Decide(), std::memory_order_relaxed);
    g_decidedPid.store(me, std::memory_order_release);
    g_decided.store(true, std::memory_order_release);
}

// -1 when no server of ours answers at the socket.
int Connect() {
    // The directory is checked at each connect: it may have been made, or
    // had its rights changed, since the decision.
    if (SessionDirectoryCheck(g_socketDir) != kDirOk) return -1;
    int fd = os::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_socketPath, sizeof addr.sun_path);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (os::Connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A full queue: the server is behind with accepting; bounded.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (OsSysClassify(errno) != kSysWouldBlock || now.tv_sec - start.tv_sec >= kWaitSeconds) {
            close(fd);
            return -1;
        }
        timespec pause{0, static_cast<long>(timing::kConnectRetryNanos)};
        nanosleep(&pause, nullptr);
    }
    ucred peer;
    socklen_t len = sizeof peer;
    if (os::GetSockOpt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid()) {
        close(fd);
        return -1;
    }
    // Blocking from here; each wait is bounded by the timeouts.
    int flags = os::FileFlags(fd, -1);
    timeval tv{kWaitSeconds, 0};
    int room = kSocketSendBuffer;
    os::SetSockOpt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // a smaller one only costs time
    if (flags < 0 || os::FileFlags(fd, flags & ~O_NONBLOCK) != 0 ||
        os::SetSockOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        os::SetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Connection {
    int fd;
    int slot;  // -1: the call's own
    bool fresh;
};

bool Acquire(Connection* c) {
    unsigned first = t_slotHint;
    for (unsigned k = 0; k < kPoolSize; ++k) {
        unsigned i = (first + k) % kPoolSize;
        PoolSlot& slot = g_pool[i];
        int expected = 0;
        if (slot.busy.load(std::memory_order_relaxed) != 0 ||
            !slot.busy.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            continue;
        t_slotHint = i;
        c->slot = static_cast<int>(i);
        c->fresh = slot.fdPlusOne == 0;
        if (!c->fresh) {
            c->fd = slot.fdPlusOne - 1;
            return true;
        }
        c->fd = Connect();
        if (c->fd < 0) {
            slot.busy.store(0, std::memory_order_release);
            return false;
        }
        slot.fdPlusOne = c->fd + 1;
        return true;
    }
    c->slot = -1;
    c->fresh = true;
    c->fd = Connect();
    return c->fd >= 0;
}

// keep: the connection is in step (a whole answer read) and may be reused.
void Release(const Connection& c, bool keep) {
    if (c.slot < 0) {
        close(c.fd);
        return;
    }
    PoolSlot& slot = g_pool[c.slot];
    if (!keep) {
        close(c.fd);
        slot.fdPlusOne = 0;
        RegionRelease(&slot.channel);
        slot.seq = 0;
        slot.wantData = 0;
    }
    slot.busy.store(0, std::memory_order_release);
}

enum SendResult { kSent, kRefused, kBroken };  // kRefused: gone with nothing executed

// Sends the call's frames within one bound for the whole call: each
// sendmsg after the first gets only what is left of it.
class Sender {
public:
    explicit Sender(int fd) : fd_(fd) {}
    ~Sender() {
        if (!narrowed_) return;
        timeval tv{kWaitSeconds, 0};  // the connection's own again, for its next call
        os::SetSockOpt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    bool Add(const void* p, size_t n) {
        if (count_ == kBatch && !Flush()) return false;
        iov_[count_].iov_base = const_cast<void*>(p);
        iov_[count_].iov_len = n;
        ++count_;
        return true;
    }
    unsigned char* NextHeader() {
        if (headers_ == kBatch) return nullptr;
        return header_[headers_++];
    }
    bool Flush() {
        int err = SendAll();
        if (err != 0) {
            refused_ = !taken_ && OsSysClassify(err) == kSysPeerGone;
            return false;
        }
        count_ = 0;
        headers_ = 0;
        return true;
    }
    bool refused() const { return refused_; }

private:
    static constexpr unsigned kBatch = 32;
    int SendAll() {
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov_;
        msg.msg_iovlen = count_;
        while (msg.msg_iovlen > 0) {
            if (started_ && !Narrow()) return EAGAIN;
            if (!started_) {
                clock_gettime(CLOCK_MONOTONIC, &start_);
                started_ = true;
            }
            ssize_t n = os::SendMsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            taken_ = true;
            SessionIovAdvance(&msg, static_cast<size_t>(n));
        }
        return 0;
    }
    // The send timeout cut to what is left of the call's bound; false when
    // nothing is.
    bool Narrow() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t used = (now.tv_sec - start_.tv_sec) * static_cast<int64_t>(timing::kNanosPerSecond) +
                       (now.tv_nsec - start_.tv_nsec);
        int64_t left = static_cast<int64_t>(timing::kSessionWaitNanos) - used;
        if (left < 1000) return false;  // a zero timeval would mean no bound at all
        timeval tv{static_cast<time_t>(left / static_cast<int64_t>(timing::kNanosPerSecond)),
                   static_cast<suseconds_t>(left % static_cast<int64_t>(timing::kNanosPerSecond) / 1000)};
        narrowed_ = true;
        return os::SetSockOpt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    }
    int fd_;
    timespec start_{};
    bool started_ = false;
    bool narrowed_ = false;
    iovec iov_[kBatch];
    unsigned char header_[kBatch][kFrameHeaderSize];
    unsigned count_ = 0;
    unsigned headers_ = 0;
    bool taken_ = false;
    bool refused_ = false;
};

SendResult SendRequest(int fd, unsigned kind, ULONG argc, PRXSTRING argv) {
    Sender out(fd);
    unsigned char head[kMaxRequestHeadSize];
    bool ok = out.Add(head, RequestHeadPut(head, kind, argc, argv));
    for (ULONG i = 0; ok && i < argc; ++i) {
        if (argv[i].strptr == nullptr) continue;
        for (size_t at = 0; ok && at < argv[i].strlength; at += kMaxFramePayload) {
            size_t n = argv[i].strlength - at;
            if (n > kMaxFramePayload) n = kMaxFramePayload;
            unsigned char* header = out.NextHeader();
            if (header == nullptr) {  // headers are reused only after a flush
                ok = out.Flush();
                header = out.NextHeader();
                if (!ok) break;
            }
            FrameHeaderPut(header, kFrameData, static_cast<uint32_t>(n));
            ok = out.Add(header, kFrameHeaderSize) && out.Add(argv[i].strptr + at, n);
        }
    }
    if (ok) ok = out.Flush();
    if (ok) return kSent;
    return out.refused() ? kRefused : kBroken;
}

// Once the whole request is sent: waits, within the bound, for the server
// to say it holds it, then lets it go (session_protocol.h). kSent: the
// server executes it; kRefused: the server closed without executing it;
// kBroken: not let go within the bound, or the connection broke, and the
// request never runs.
SendResult LetGo(int fd) {
    unsigned char frame[kFrameHeaderSize];
    unsigned char type = 0;
    uint32_t payload = 0;
    do {  // wake frames left from calls through the region come first
        ssize_t got;
        do {
            got = os::Recv(fd, frame, sizeof frame, MSG_WAITALL);
        } while (got < 0 && errno == EINTR);
        if (got == 0 || (got < 0 && OsSysClassify(errno) == kSysPeerGone)) return kRefused;
        if (got != static_cast<ssize_t>(sizeof frame) || !FrameHeaderGet(frame, &type, &payload)) return kBroken;
    } while (type == kFrameWake && payload == 0);
    if (type != kFrameHeld || payload != 0) return kBroken;
    FrameHeaderPut(frame, kFrameGo, 0);
    iovec out{frame, sizeof frame};
    bool sentAny = false;
    return SessionSendAll(fd, &out, 1, &sentAny) == 0 ? kSent : kBroken;
}

// Small answers arrive whole with one read into the buffer; the data of a
// long one goes straight to its storage.
// A patient reader waits out the bound as long as the connection lives:
// the answer to a request the server has taken.
class Reader {
public:
    Reader(int fd, bool patient) : fd_(fd), patient_(patient) {}
    bool Read(void* dst, size_t n) {
        char* to = static_cast<char*>(dst);
        while (n > 0) {
            if (at_ == have_) {
                if (n >= sizeof buf_) return Receive(to, n);
                ssize_t got = have_ == 0 ? ReceiveSoon(fd_, buf_, sizeof buf_) : -1;
                if (have_ != 0 || Waits(got)) got = ReceiveSome(buf_, sizeof buf_);
                if (got <= 0) return false;
                at_ = 0;
                have_ = static_cast<size_t>(got);
            }
            size_t take = have_ - at_;
            if (take > n) take = n;
            std::memcpy(to, buf_ + at_, take);
            at_ += take;
            to += take;
            n -= take;
        }
        return true;
    }

private:
    bool Waits(ssize_t got) const { return got < 0 && patient_ && OsSysClassify(errno) == kSysWouldBlock; }
    ssize_t ReceiveSome(char* to, size_t n) {
        for (;;) {
            ssize_t got = os::Recv(fd_, to, n, 0);
            if (got >= 0 || (errno != EINTR && !Waits(got))) return got;
        }
    }
    bool Receive(char* to, size_t n) {
        while (n > 0) {
            ssize_t got = ReceiveSome(to, n);
            if (got <= 0) return false;  // closed, reset, or no progress within the bound
            to += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int fd_;
    bool patient_;
    char buf_[512];
    size_t have_ = 0;
    size_t at_ = 0;
};

// kReadRefused: the server went without taking the request; kReadNoRegion:
// no region could be made for the call.
// Where an answer of length bytes goes: the interpreter's buffer when it
// fits with its zero byte, else storage the interpreter takes over. False
// when there is no storage for it.
bool ResultStorage(PRXSTRING pResult, uint64_t length, char** to) {
    *to = pResult->strptr;
    if (length == 0 || (length < kResultBufferSize && *to != nullptr)) return true;
    *to = static_cast<char*>(RxiAllocateMemory(static_cast<ULONG>(length)));
    return *to != nullptr;
}

// The answer's bytes, now at to, as the result.
void ResultTake(PRXSTRING pResult, char* to, uint64_t length) {
    if (length == 0) {
        ResultSetEmpty(pResult);
        return;
    }
    if (to == pResult->strptr) to[length] = '\0';
    pResult->strptr = to;
    pResult->strlength = static_cast<ULONG>(length);
}

enum ReadResult { kReadOk, kReadLost, kReadNoMemory, kReadRefused, kReadNoRegion };

ReadResult ReadAnswer(int fd, PRXSTRING pResult, APIRET* rc, bool patient) {
    Reader in(fd, patient);
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    unsigned char type;
    uint32_t payload;
    do {  // wake frames left from calls through the region come first
        if (!in.Read(head, kFrameHeaderSize) || !FrameHeaderGet(head, &type, &payload))
            return kReadLost;
    } while (type == kFrameWake && payload == 0);
    if (type != kFrameAnswer || payload != kAnswerHeadPayload ||
        !in.Read(head + kFrameHeaderSize, kAnswerHeadPayload))
        return kReadLost;
    *rc = GetU32(head + kFrameHeaderSize);
    uint64_t length = GetU64(head + kFrameHeaderSize + 4);
    if ((*rc != RC_OK && *rc != RC_BADCALL) || (*rc != RC_OK && length != 0) ||
        length != static_cast<ULONG>(length))
        return kReadLost;
    char* to = nullptr;
    if (!ResultStorage(pResult, length, &to)) return kReadNoMemory;
    uint64_t got = 0;
    while (got < length) {
        unsigned char header[kFrameHeaderSize];
        if (!in.Read(header, sizeof header) || !FrameHeaderGet(header, &type, &payload) ||
            type != kFrameData || payload == 0 || payload > length - got ||
            !in.Read(to + got, payload)) {
            if (to != pResult->strptr) RexxFreeMemory(to);
            return kReadLost;
        }
        got += payload;
    }
    if (*rc != RC_OK) return kReadOk;
    ResultTake(pResult, to, length);
    return kReadOk;
}

// The request's bytes in the region: its head frame, then the arguments.
uint64_t RegionRequestBytes(ULONG argc, PRXSTRING argv) {
    uint64_t n = kFrameHeaderSize + 2 + argc * kArgFieldSize;
    for (ULONG i = 0; i < argc; ++i)
        if (argv[i].strptr != nullptr) n += argv[i].strlength;
    return n;
}

// Asks the server for the session's turn page on a connection with nothing
// under way; without one this process keeps turns of its own. False when
// the connection is lost.
bool AskTurnPage(int fd) {
    unsigned char frame[kFrameHeaderSize + 1];
    FrameHeaderPut(frame, kFrameControl, 1);
    frame[kFrameHeaderSize] = kControlTurns;
    iovec out{frame, sizeof frame};
    bool sentAny = false;
    if (SessionSendAll(fd, &out, 1, &sentAny) != 0) return false;
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    size_t have = 0;
    int page = -1;
    bool ok = true;
    while (ok && have < sizeof head) {
        iovec iov{head + have, sizeof head - have};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg;
        FdMessage(&msg, &iov, control, sizeof control);
        ssize_t n = os::RecvMsg(fd, &msg, MSG_CMSG_CLOEXEC);  // bounded by the socket's receive limit
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) have += static_cast<size_t>(n);
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); n > 0 && cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(cm) + i * sizeof(int), sizeof passed);
                if (page < 0) page = passed;
                else close(passed);
            }
        }
    }
    unsigned char type = 0;
    uint32_t payload = 0;
    ok = ok && FrameHeaderGet(head, &type, &payload) && type == kFrameAnswer && payload == kAnswerHeadPayload &&
         GetU32(head + kFrameHeaderSize) == RC_OK && GetU64(head + kFrameHeaderSize + 4) == 0;
    if (page >= 0) {
        if (ok) TurnPageAdopt(page);
        close(page);
    }
    return ok;
}

// A region with a data area of at least dataSize, offered to the server.
// kReadOk; kReadNoRegion when the system has none to give (the call then
// goes over the socket); kReadRefused when the server is gone.
ReadResult EnsureRegion(PoolSlot& slot, int fd, size_t dataSize) {
    if (slot.channel.base != nullptr && RegionDataSize(slot.channel) >= dataSize) return kReadOk;
    if (slot.channel.base == nullptr && TurnPageClaim() && !AskTurnPage(fd)) return kReadRefused;
    Region fresh;
    int memfd;
    if (!RegionCreate(dataSize, &fresh, &memfd)) return kReadNoRegion;
    int err = RegionOffer(fd, memfd, fresh.size);
    close(memfd);
    if (err != 0) {
        RegionRelease(&fresh);
        return kReadRefused;
    }
    RegionRelease(&slot.channel);
    slot.channel = fresh;
    slot.seq = 0;
    return kReadOk;
}

// The answer to request seq; a request not yet taken when the wait ends is
// withdrawn (*withdrawn), so that it never runs after the call is answered
// as failed. One the server has taken is waited for while the connection
// lives: between taking and answering the server waits on nothing.
RegionWait AwaitOrWithdraw(int fd, RegionControl* ctl, uint32_t seq, RegionSpin* spin, bool* withdrawn) {
    for (;;) {
        RegionWait wait = RegionAwaitAnswer(fd, ctl, seq, spin);
        if (wait == kRegionAnswered) return wait;
        *withdrawn = RegionWithdraw(ctl, seq);
        if (*withdrawn || wait != kRegionTimeout) return wait;
    }
}

// One call through the connection's region. kReadRefused: the server went
// without taking the request, so it may go once more elsewhere.
ReadResult CallInRegion(PoolSlot& slot, int fd, unsigned kind, ULONG argc, PRXSTRING argv,
                        PRXSTRING pResult, APIRET* rc) {
    RegionControl* ctl = RegionCtl(slot.channel);
    unsigned char* data = RegionData(slot.channel);
    size_t at = RequestHeadPut(data, kind, argc, argv);
    for (ULONG i = 0; i < argc; ++i) {
        if (argv[i].strptr == nullptr) continue;
        std::memcpy(data + at, argv[i].strptr, argv[i].strlength);
        at += argv[i].strlength;
    }
    uint32_t seq = RegionNextSeq(slot.seq);
    slot.seq = seq;
    RegionWait wait = kRegionAnswered;
    if (RegionStoreThenLoad(ctl->reqSeq, seq, ctl->serverSleeping) != 0 && RegionWakeServer(fd) != 0)
        wait = kRegionGone;
    bool withdrawn = false;
    if (wait == kRegionAnswered) wait = AwaitOrWithdraw(fd, ctl, seq, &slot.spin, &withdrawn);
    else withdrawn = RegionWithdraw(ctl, seq);
    if (wait != kRegionAnswered) return wait == kRegionGone && withdrawn ? kReadRefused : kReadLost;
    *rc = ctl->answerRc;
    uint32_t where = ctl->answerWhere;
    uint64_t length = ctl->answerLength;
    if ((*rc != RC_OK && *rc != RC_BADCALL) || (*rc != RC_OK && length != 0)) return kReadLost;
    if (where == kAnswerInSocket) {
        // Too long for this region: the next call asks for one that holds it.
        ReadResult read = ReadAnswer(fd, pResult, rc, false);
        if (read == kReadOk && pResult->strlength < kRegionMaxData)
            slot.wantData = RegionDataFor(pResult->strlength + 1);
        return read;
    }
    if (where != kAnswerInRegion || length > RegionDataSize(slot.channel) ||
        length != static_cast<ULONG>(length))
        return kReadLost;
    if (*rc != RC_OK) return kReadOk;
    char* to = nullptr;
    if (!ResultStorage(pResult, length, &to)) return kReadNoMemory;
    std::memcpy(to, data, static_cast<size_t>(length));
    ResultTake(pResult, to, length);
    return kReadOk;
}

// Once per process, the first time a call finds the session out of reach:
// the answers alone look like a session without the variables.
void Tell() {
    if (g_told.load(std::memory_order_relaxed) || g_told.exchange(true)) return;
    char line[sizeof g_socketDir + 160];
    int n;
    if (g_socketDir[0] == '\0')
        n = std::snprintf(line, sizeof line,
                          "zoder: cannot reach session %s (not a valid session name); "
                          "its variables read as empty and cannot be set\n", g_sessionName);
    else
        n = std::snprintf(line, sizeof line,
                          "zoder: cannot reach session %s in %s; its variables read as empty and cannot be set\n",
                          g_sessionName, g_socketDir);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    ssize_t ignored = write(2, line, len);
    (void)ignored;
}

// As the in-process calls answer after a failed start: a set "ERROR:", a
// fetch the empty string, a drop nothing; a wrong call is still 40.
APIRET Unreachable(SessionCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    if (argv[0].strptr == nullptr || argv[0].strlength == 0) return RC_BADCALL;
    Tell();
    if (kind == kSessionValue && argc == 2)
        ResultSetError(pResult);
    else
        ResultSetEmpty(pResult);
    return RC_OK;
}

}  // namespace

bool SessionSelected() {
    if (!g_decided.load(std::memory_order_acquire)) DecideOnce(getpid());
    return g_decision.load(std::memory_order_relaxed) != kNoSession;
}

APIRET SessionCall(SessionCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    if (argc < 1 || argc > kMaxRequestArgs) return RC_BADCALL;
    if (g_decision.load(std::memory_order_relaxed) != kSession)
        return Unreachable(kind, argc, argv, pResult);
    uint64_t need = RegionRequestBytes(argc, argv);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection c;
        if (!Acquire(&c)) break;
        APIRET rc = RC_OK;
        ReadResult read = kReadNoRegion;
        if (c.slot >= 0) {
            PoolSlot& slot = g_pool[c.slot];
            uint64_t want = need > slot.wantData ? need : slot.wantData;
            size_t dataSize = RegionDataFor(want);
            if (dataSize != 0) read = EnsureRegion(slot, c.fd, dataSize);
            if (read == kReadOk) read = CallInRegion(slot, c.fd, kind, argc, argv, pResult, &rc);
        }
        if (read == kReadNoRegion) {
            // No region for it: the whole call goes over the socket.
            SendResult sent = SendRequest(c.fd, kind, argc, argv);
            if (sent == kSent) sent = LetGo(c.fd);
            if (sent == kSent)
                read = ReadAnswer(c.fd, pResult, &rc, true);
            else
                read = sent == kRefused ? kReadRefused : kReadLost;
        }
        Release(c, read == kReadOk);
        if (read == kReadOk) return rc;
        // A kept connection to a server since gone: nothing was taken, so
        // once more on a new one (perhaps to a new server).
        if (read == kReadRefused && !c.fresh) continue;
        if (read == kReadNoMemory) return RC_BADCALL;
        break;
    }
    return Unreachable(kind, argc, argv, pResult);
}
