#include "session/server/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/check.h"
#include "platform/os_syscall.h"
#include "session/policy.h"
#include "session/server/closer.h"
#include "session/transport/region.h"
#include "session/transport/socket_io.h"

Connection* g_active[kMaxConnections];
int g_activeCount = 0;

namespace {

// An active region that carried nothing for this many rounds is retired.
constexpr unsigned kIdleRounds = 64;
// Bytes of long answers waiting for slow readers (one alone may be longer).
constexpr uint64_t kPendingBudget = uint64_t{256} * 1024 * 1024;
// Connections taken at most in one look at the listening socket.
constexpr int kAcceptsPerLook = 64;

Connection* g_table[kMaxConnections];
int g_count = 0;
unsigned g_round = 0;
uint64_t g_pendingBytes = 0;
int g_pendingCount = 0;
LoopFile g_listen = {-1, nullptr};
LoopFileProc g_connectionProc = nullptr;

// Retires an active region unless a request was published meanwhile.
bool Retire(Connection* c) {
    RegionControl* ctl = RegionCtl(c->region);
    if (RegionStoreThenLoad(ctl->serverSleeping, 1, ctl->reqSeq) != c->last) {
        ctl->serverSleeping.store(0, std::memory_order_relaxed);
        return false;
    }
    Deactivate(c);
    return true;
}

bool ResumeAccept() { return LoopAdd(&g_listen, EPOLLIN); }

void PauseAccept() {
    // Still watched when the removal fails: the loop then looks at the
    // socket each round until the pause ends, and accepts nothing more.
    LoopRemove(&g_listen);
    LoopTimerSet(os::MonotonicNanos() + timing::kAcceptPauseNanos, ResumeAccept);
}

void AcceptAll(LoopFile*, uint32_t) {
    for (int accepted = 0; accepted < kAcceptsPerLook; ++accepted) {
        int fd = os::Accept(g_listen.fd, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (OsSysClassify(errno) == kSysInterrupted || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: let connections end first.
            if (OsSysClassify(errno) == kSysNoRoom) PauseAccept();
            return;
        }
        ucred peer;
        socklen_t len = sizeof peer;
        // Only processes of the server's own user.
        Connection* c = nullptr;
        if (os::GetSockOpt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid() ||
            g_count >= kMaxConnections ||
            (c = static_cast<Connection*>(std::calloc(1, sizeof(Connection)))) == nullptr) {
            os::Shutdown(fd, SHUT_RDWR);
            CloseLater(fd);  // bytes already sent may carry descriptors
            continue;
        }
        int room = kSocketSendBuffer;
        os::SetSockOpt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // a smaller one only costs time
        c->file = LoopFile{fd, g_connectionProc};
        c->peer = peer.pid;
        c->region = Region{nullptr, 0};
        c->offeredFd = -1;
        c->active = -1;
        DecoderInit(&c->decoder);
        if (!LoopAdd(&c->file, EPOLLIN)) {
            DecoderFree(&c->decoder);
            std::free(c);
            CloseLater(fd);
            continue;
        }
        c->index = g_count;
        g_table[g_count++] = c;
    }
}

}  // namespace

void OutcomeFree(Outcome* out) {
    if (out->result.strptr != nullptr && OutcomeHeld(*out))
        RexxFreeMemory(out->result.strptr);  // the pool's storage for a long value
    out->result.strptr = nullptr;
}

bool ConnectionsListen(int listenFd, LoopFileProc proc) {
    g_connectionProc = proc;
    g_listen = LoopFile{listenFd, AcceptAll};
    int flags = os::FileFlags(listenFd, -1);
    return flags >= 0 && os::FileFlags(listenFd, flags | O_NONBLOCK) == 0 && LoopAdd(&g_listen, EPOLLIN);
}

int ConnectionCount() { return g_count; }

unsigned long PeerProcessCount() {
    unsigned long n = 0;
    for (int i = 0; i < g_count; ++i) {
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = g_table[j]->peer == g_table[i]->peer;
        if (!seen) ++n;
    }
    return n;
}

void ConnectionClose(Connection* c) {
    if (c->sending) {
        PendingEnd(c);
        OutcomeFree(&c->out);
    }
    if (c->offeredFd >= 0) CloseLater(c->offeredFd);
    Deactivate(c);
    RegionRelease(&c->region);
    DecoderFree(&c->decoder);
    // A failed removal needs nothing more: the socket's end removes it.
    LoopRemove(&c->file);
    // The client sees the end now, however long the closer takes.
    os::Shutdown(c->file.fd, SHUT_RDWR);
    CloseLater(c->file.fd);
    Connection* moved = g_table[--g_count];
    g_table[c->index] = moved;
    moved->index = c->index;
    std::free(c);
}

void ConnectionsEndAll() {
    for (int i = 0; i < g_count; ++i) {
        os::Shutdown(g_table[i]->file.fd, SHUT_RDWR);
        CloseLater(g_table[i]->file.fd);
    }
    g_count = 0;
    g_activeCount = 0;
    os::Close(g_listen.fd);
}

void Activate(Connection* c) {
    if (c->active >= 0 || c->region.base == nullptr) return;
    RegionCtl(c->region)->serverSleeping.store(0, std::memory_order_relaxed);
    ZODER_CHECK(g_activeCount < kMaxConnections, "an active connection beyond the table");
    c->active = g_activeCount;
    c->lastRound = g_round;
    g_active[g_activeCount++] = c;
}

void Deactivate(Connection* c) {
    if (c->active < 0) return;
    ZODER_CHECK(g_active[c->active] == c, "an active connection not at its own place");
    Connection* moved = g_active[--g_activeCount];
    g_active[c->active] = moved;
    moved->active = c->active;
    c->active = -1;
}

unsigned NextRound() { return ++g_round; }

bool RetireIfIdle(Connection* c, unsigned round) { return round - c->lastRound > kIdleRounds && Retire(c); }

bool RetireAll() {
    while (g_activeCount > 0)
        if (!Retire(g_active[g_activeCount - 1])) return false;
    return true;
}

bool PendingAdmits(uint64_t length) { return g_pendingCount == 0 || g_pendingBytes + length <= kPendingBudget; }

void PendingStart(Connection* c) {
    ZODER_CHECK(c->sending, "a send finished that was not under way");
    c->held = OutcomeHeld(c->out) ? c->out.length : 0;
    g_pendingBytes += c->held;
    ++g_pendingCount;
}

void PendingEnd(Connection* c) {
    ZODER_CHECK(c->sending && g_pendingCount > 0 && g_pendingBytes >= c->held, "the answer budget holds less than a send took");
    g_pendingBytes -= c->held;
    --g_pendingCount;
    c->held = 0;
}
