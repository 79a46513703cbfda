// Connecting to a session's server, for the package's client and the
// commands alike.
#include "session/client/connect.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_clock.h"
#include "platform/os_syscall.h"
#include "session/policy.h"
#include "session/transport/socket_io.h"

namespace {

// The division drops any fraction of a second and tv below adds none, so the bound must be at
// least one second: a zero timeval would mean no timeout at all.
constexpr time_t kWaitSeconds = static_cast<time_t>(timing::kSessionWaitNanos / timing::kNanosPerSecond);

// Closing may overwrite errno, so it is saved first and the caller still reads why the step
// failed.
SessionConnectEnd Fail(int fd, SessionConnectEnd end) {
    int err = errno;
    os::Close(fd);
    errno = err;
    return end;
}

}  // namespace

SessionConnectEnd SessionConnect(const char* path, bool anyPeer, int* fd, pid_t* peerPid) {
    *fd = -1;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    // The path needs room for its ending zero: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused before a socket is made.
    if (length >= sizeof addr.sun_path) return kConnectNotRunning;
    std::memcpy(addr.sun_path, path, length + 1);
    // Not blocking while it connects: each try is answered at once, so that
    // the bound holds over every try, a signal's included.
    int s = os::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return kConnectNoSocket;
    int64_t until = OsDeadlineAfter(static_cast<int64_t>(timing::kSessionWaitNanos));
    while (os::Connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        OsSysOutcome why = OsSysClassify(errno);
        if (why != kSysWouldBlock && why != kSysInterrupted) return Fail(s, kConnectNotRunning);
        if (OsNowNanos() >= until) return Fail(s, kConnectNoAnswer);
        // A signal earns another try without the pause; the deadline was checked just above, so
        // repeated signals cannot stretch the wait.
        if (why == kSysInterrupted) continue;
        timespec pause = OsTimespecFromNanos(static_cast<int64_t>(timing::kConnectRetryNanos));
        os::Sleep(&pause, nullptr);
    }
    ucred peer;
    socklen_t len = sizeof peer;
    if (os::GetSockOpt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return Fail(s, kConnectFailed);
    if (!anyPeer && peer.uid != geteuid()) return Fail(s, kConnectNotOurs);
    int flags = os::FileFlags(s, -1);
    timeval tv{kWaitSeconds, 0};
    int room = kSocketSendBuffer;
    os::SetSockOpt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // a smaller one only costs time
    // A failed read of the flags is caught first, so that -1 is never masked and set as flags.
    // O_NONBLOCK has to go, since the two timeouts only bound calls that block.
    if (flags < 0 || os::FileFlags(s, flags & ~O_NONBLOCK) != 0 ||
        os::SetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        os::SetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return Fail(s, kConnectFailed);
    *fd = s;
    if (peerPid != nullptr) *peerPid = peer.pid;
    return kConnectOk;
}
