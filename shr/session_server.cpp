// Session server: accept loop, peer check, one thread per connection that
// takes requests from the connection's shared region or its socket and runs
// each through ShrLocalValue or ShrLocalDrop.
#include "shr/session_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "frame/result_string.h"
#include "shr/server.h"
#include "shr/session_channel.h"
#include "shr/session_protocol.h"
#include "shr/session_turns.h"
#include "shr/shared_functions.h"

namespace {

// Connections served at once; more are closed at accept.
constexpr int kMaxConnections = 4096;
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kConnectionStack = 512 * 1024;

int g_listenFd = -1;
bool g_stoppable = false;
std::atomic<int> g_connections{0};
int g_stopPipe[2] = {-1, -1};

// The processes connected, by peer pid, for the status; one entry per
// connection.
pthread_mutex_t g_peerLock = PTHREAD_MUTEX_INITIALIZER;
pid_t g_peerPid[kMaxConnections];

void PeerAdd(pid_t pid) {
    pthread_mutex_lock(&g_peerLock);
    for (pid_t& slot : g_peerPid) {
        if (slot == 0) {
            slot = pid;
            break;
        }
    }
    pthread_mutex_unlock(&g_peerLock);
}

void PeerRemove(pid_t pid) {
    pthread_mutex_lock(&g_peerLock);
    for (pid_t& slot : g_peerPid) {
        if (slot == pid) {
            slot = 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_peerLock);
}

unsigned long PeerProcessCount() {
    unsigned long n = 0;
    pthread_mutex_lock(&g_peerLock);
    for (int i = 0; i < kMaxConnections; ++i) {
        if (g_peerPid[i] == 0) continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = g_peerPid[j] == g_peerPid[i];
        if (!seen) ++n;
    }
    pthread_mutex_unlock(&g_peerLock);
    return n;
}

static_assert(kRequestValue == kShrCallValue && kRequestDrop == kShrCallDrop, "one numbering of calls");

// One call's outcome: the code, and the result in the interpreter's
// 256 bytes or, for a long value, in the pool's storage.
struct Outcome {
    APIRET rc;
    RXSTRING result;
    size_t length;  // of the result to send: 0 unless rc is RC_OK
    char buffer[kResultBufferSize];
};

// The same call as ShrLocalValue or ShrLocalDrop makes, its trip to the
// pool taken together with other connections' (session_turns.h).
void RunRequest(unsigned kind, ULONG argc, PRXSTRING argv, Outcome* out) {
    MAKERXSTRING(out->result, out->buffer, sizeof out->buffer);
    PoolTurn turn;
    ShrCallBegin(&turn.call, kind, argc, argv, &out->result, sizeof out->buffer);
    if (!turn.call.done) PoolTurnRun(&turn);
    out->rc = turn.call.rc;
    out->length = out->rc == RC_OK && out->result.strptr != nullptr ? out->result.strlength : 0;
}

void OutcomeFree(Outcome* out) {
    if (out->result.strptr != nullptr && out->result.strptr != out->buffer)
        RexxFreeMemory(out->result.strptr);  // the pool's storage for a long value
}

bool SendAll(int fd, iovec* iov, int count) {
    bool sentAny = false;
    return SessionSendAll(fd, iov, static_cast<size_t>(count), &sentAny) == 0;
}

// The answer's head and its data, in frames of the bound, 16 at a time.
bool SendAnswer(int fd, APIRET rc, const char* data, size_t length) {
    constexpr int kBatch = 16;
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    AnswerHeadPut(head, static_cast<uint32_t>(rc), length);
    unsigned char headers[kBatch][kFrameHeaderSize];
    iovec iov[1 + 2 * kBatch];
    int count = 0;
    iov[count++] = iovec{head, sizeof head};
    size_t at = 0;
    do {
        int frames = 0;
        for (; frames < kBatch && at < length; ++frames) {
            size_t n = length - at;
            if (n > kMaxFramePayload) n = kMaxFramePayload;
            FrameHeaderPut(headers[frames], kFrameData, static_cast<uint32_t>(n));
            iov[count++] = iovec{headers[frames], kFrameHeaderSize};
            iov[count++] = iovec{const_cast<char*>(data + at), n};
            at += n;
        }
        if (!SendAll(fd, iov, count)) return false;
        count = 0;
    } while (at < length);
    return true;
}

bool Execute(int fd, const RequestDecoder& d) {
    RXSTRING argv[kMaxRequestArgs];
    DecoderArgs(&d, argv);
    Outcome out;
    RunRequest(d.kind, d.argc, argv, &out);
    bool sent = SendAnswer(fd, out.rc, out.result.strptr, out.length);
    OutcomeFree(&out);
    return sent;
}

bool Control(int fd, unsigned op) {
    char text[128];
    int n = std::snprintf(text, sizeof text, "%ld %lu %d %lu", static_cast<long>(getpid()),
                          SessionVariableCount(), g_connections.load() - 1, PeerProcessCount() - 1);
    // A server that ends with its command refuses to stop before.
    bool refused = op == kControlStop && !g_stoppable;
    bool sent = SendAnswer(fd, refused ? RC_BADCALL : RC_OK, refused ? nullptr : text,
                           refused ? 0 : static_cast<size_t>(n));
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
bool ExecuteInRegion(int fd, const Channel& ch, uint32_t seq) {
    ChannelControl* ctl = ChannelCtl(ch);
    ctl->takenSeq.store(seq, std::memory_order_release);
    // Checked and copied out first: the client may write to the region
    // meanwhile.
    unsigned char* data = ChannelData(ch);
    size_t room = ChannelDataSize(ch);
    RegionRequest r;
    if (RegionRequestRead(data, room, &r) != kRegionOk) {
        RegionRequestFree(&r);
        return false;
    }
    // The pool is offered the interpreter's own 256 bytes, as for a call in
    // process; a longer value comes in its storage and is copied into the
    // data area, which the request no longer needs.
    Outcome out;
    RunRequest(r.head.kind, r.head.argc, r.argv, &out);
    RegionRequestFree(&r);
    bool inRegion = out.length <= room;
    if (inRegion && out.length > 0) std::memcpy(data, out.result.strptr, out.length);
    ctl->answerRc = static_cast<uint32_t>(out.rc);
    ctl->answerWhere = inRegion ? kAnswerInRegion : kAnswerInSocket;
    ctl->answerLength = out.length;
    ctl->ansSeq.store(seq, std::memory_order_seq_cst);
    bool ok = inRegion || SendAnswer(fd, out.rc, out.result.strptr, out.length);
    OutcomeFree(&out);
    if (ok && ctl->clientSleeping.load(std::memory_order_seq_cst) != 0) ok = ChannelWake(fd) == 0;
    return ok;
}

// What one connection holds beside its socket.
struct Link {
    int fd;
    RequestDecoder decoder;
    Channel channel;
    uint32_t last;          // the last request taken from the region
    int offeredFd;          // a region's descriptor received, not yet adopted
    ChannelSpin spin;
};

// Answers a whole request from the socket; false when the connection is to
// close.
bool Handle(Link* link, DecodeStatus status) {
    const RequestDecoder& d = link->decoder;
    if (status == kDecodeRequest) return Execute(link->fd, d);
    if (status == kDecodeControl) return Control(link->fd, d.controlOp);
    if (status == kDecodeRegion) {
        // A new region replaces the old; its requests count from 1.
        int offered = link->offeredFd;
        link->offeredFd = -1;
        ChannelRelease(&link->channel);
        link->last = 0;
        return offered >= 0 && ChannelAdopt(offered, d.regionSize, &link->channel);
    }
    return status == kDecodeMore;  // else malformed, or too large for memory: never executed
}

// A receive that also takes a region's descriptor (at most one waiting:
// more, or any other passed right, is a fault of the client's).
ssize_t ReceiveFrames(Link* link, unsigned char* buf, size_t n, int flags) {
    iovec iov{buf, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(link->fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (got < 0) return got;
    bool bad = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
            bad = true;
            continue;
        }
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(cm) + i * sizeof(int), sizeof passed);
            if (link->offeredFd < 0 && !bad) {
                link->offeredFd = passed;
            } else {
                close(passed);
                bad = true;
            }
        }
    }
    if (bad) {
        errno = EPROTO;
        return -1;
    }
    return got;
}

// With more than one CPU, polls briefly before it sleeps (as ReceiveSoon).
ssize_t ReceiveFramesSoon(Link* link, unsigned char* buf, size_t n, bool poll) {
    if (poll && ReceiveMayPoll()) {
        uint64_t start = os::MonotonicNanos();
        do {
            ssize_t got = ReceiveFrames(link, buf, n, MSG_DONTWAIT);
            if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
        } while (os::MonotonicNanos() - start < kReceivePollNanos);
    }
    return ReceiveFrames(link, buf, n, 0);
}

void* Serve(void* arg) {
    Link link;
    link.fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    link.channel = Channel{nullptr, 0};
    link.last = 0;
    link.offeredFd = -1;
    int fd = link.fd;
    ucred peer;
    socklen_t len = sizeof peer;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len);
    PeerAdd(peer.pid);
    auto* in = static_cast<unsigned char*>(std::malloc(kReadSize));
    RequestDecoder& d = link.decoder;
    DecoderInit(&d);
    bool open = in != nullptr;
    while (open) {
        ChannelControl* ctl = link.channel.base != nullptr ? ChannelCtl(link.channel) : nullptr;
        // A value's bytes go straight to their storage, a frame per receive.
        size_t room = 0;
        char* to = DecoderRoom(&d, &room);
        if (to != nullptr) {
            ssize_t n = recv(fd, to, room, MSG_WAITALL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the client closed or died: a half request is dropped whole
            open = Handle(&link, DecoderFilled(&d, static_cast<size_t>(n)));
            continue;
        }
        if (ctl != nullptr && ChannelRequestReady(ctl, link.last, &link.spin)) {
            link.last = ctl->reqSeq.load(std::memory_order_acquire);
            open = ExecuteInRegion(fd, link.channel, link.last);
            continue;
        }
        // Asleep on the socket: a wake frame, a new region, a request too
        // long for the region, or the end.
        ssize_t n = ReceiveFramesSoon(&link, in, kReadSize, ctl == nullptr);
        if (ctl != nullptr) ctl->serverSleeping.store(0, std::memory_order_relaxed);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t at = 0;
        while (open && at < static_cast<size_t>(n)) {
            size_t used = 0;
            DecodeStatus status = DecoderFeed(&d, in + at, static_cast<size_t>(n) - at, &used);
            at += used;
            open = Handle(&link, status);
        }
    }
    if (link.offeredFd >= 0) close(link.offeredFd);
    ChannelRelease(&link.channel);
    DecoderFree(&d);
    std::free(in);
    close(fd);
    PeerRemove(peer.pid);
    g_connections.fetch_sub(1);
    return nullptr;
}

void* AcceptLoop(void*) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    for (;;) {
        int fd = accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                usleep(10000);  // out of descriptors or memory: let connections end
                continue;
            }
            break;
        }
        ucred peer;
        socklen_t len = sizeof peer;
        // Only processes of the server's own user.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid() ||
            g_connections.load() >= kMaxConnections) {
            close(fd);
            continue;
        }
        int room = kSocketSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        g_connections.fetch_add(1);
        pthread_t thread;
        if (pthread_create(&thread, &attr, Serve, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
            g_connections.fetch_sub(1);
            close(fd);
        }
    }
    pthread_attr_destroy(&attr);
    return nullptr;
}

}  // namespace

unsigned long SessionVariableCount() {
    // The pool's own walk over its variables, held alone by the hand-off's
    // lock from first to last. Names and values land in small buffers of
    // ours, cut: only their number counts.
    char name[64];
    char value[1];
    SHVBLOCK shv;
    std::memset(&shv, 0, sizeof shv);
    shv.shvcode = RXSHV_NEXTV;
    if (!RequestBegin(&shv)) return 0;  // no server yet: nothing was set
    unsigned long n = 0;
    for (;;) {
        // An empty name going in, the room in shvnamelen: the name a walk
        // step returns is never taken for a request's own name.
        MAKERXSTRING(shv.shvname, name, 0);
        shv.shvnamelen = sizeof name;
        MAKERXSTRING(shv.shvvalue, value, sizeof value);
        shv.shvvaluelen = sizeof value;
        shv.shvret = 0;
        if (!RequestExchange()) break;
        ULONG rc = RequestPoolRc();
        if ((rc & (RXSHV_LVAR | RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) != 0) break;
        ++n;
    }
    RequestEnd();
    return n;
}

bool SessionServerStart(int listenFd, bool stoppable) {
    if (ModuleEntry(0, 0) != 1) return false;
    g_stoppable = stoppable;
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0) return false;
    g_listenFd = listenFd;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool ok = pthread_create(&thread, &attr, AcceptLoop, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

void SessionServerAwaitStop() {
    char c;
    while (read(g_stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
}
