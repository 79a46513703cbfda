// The one connect to a session's server: what each kind of listener, and
// each failed system call on the way, comes to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/test_control.h"
#include "session/policy.h"
#include "scratch_dir.h"
#include "session/client/connect.h"

namespace {

// A listening socket at path, of this process; -1 when none could be made.
int Listen(const std::string& path) {
    // The backlog of 16 lets a connect complete without an accept, so a test can connect first and
    // accept later on one thread.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) return -1;
    return fd;
}

// The lowest descriptor free now: a connect that failed leaves it free.
int LowestFree() {
    // dup hands out the lowest free number, so equal readings before and after a call mean it left
    // nothing open in that slot. Needs descriptor 0 to be open.
    int fd = dup(0);
    close(fd);
    return fd;
}

// One row: the system call armed to fail, the errno it fails with, how many failures are armed,
// and the end that SessionConnect must report.
struct SeamCase {
    const char* label;
    OsCall call;  // OSCALL_COUNT: nothing armed
    long err;
    unsigned count;
    SessionConnectEnd want;
};

TEST(SessionConnect, EachListenerAndEachFailedCallComesToItsEnd) {
    ScratchDir dir("connect");
    std::string sock = dir / "s.sock";
    int listener = Listen(sock);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // The retried errors carry counts above one: with three EAGAIN failures armed and kConnectOk
    // wanted, SessionConnect has to go on past all three before it connects.
    const SeamCase cases[] = {
        {"a server of ours", OSCALL_COUNT, 0, 0, kConnectOk},
        {"no socket to be had", OSCALL_SysSocket, EMFILE, 1, kConnectNoSocket},
        {"refused", OSCALL_SysConnect, ECONNREFUSED, 1, kConnectNotRunning},
        {"a full queue, then room", OSCALL_SysConnect, EAGAIN, 3, kConnectOk},
        {"a signal, then connected", OSCALL_SysConnect, EINTR, 2, kConnectOk},
        {"peer credentials unreadable", OSCALL_SysSockOpt, ENOBUFS, 1, kConnectFailed},
        {"bounds not set", OSCALL_SysFileFlags, EBADF, 1, kConnectFailed},
    };
    for (const SeamCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the row before armed, so a failure meant for one case cannot reach the next.
        OsTestReset();
        if (c.call != OSCALL_COUNT) OsTestFail(c.call, 1, c.err, c.count);
        int free = LowestFree();
        // Starts as 7, not -1, so that the check for -1 below proves SessionConnect wrote it.
        int fd = 7;
        pid_t peer = 0;
        SessionConnectEnd end = SessionConnect(sock.c_str(), false, &fd, &peer);
        // Saved at once, since the checks that follow may change errno.
        int err = errno;
        EXPECT_EQ(end, c.want);
        if (c.call != OSCALL_COUNT) {
            // No armed failure may remain: otherwise the row could pass without its call ever
            // having been made.
            EXPECT_EQ(OsTestFailsLeft(c.call), 0u);
        }
        if (end != kConnectOk) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(LowestFree(), free) << "a descriptor left open";
            // For this end the caller's errno counts as well: EMFILE must still be there when
            // SessionConnect returns.
            if (end == kConnectNoSocket) {
                EXPECT_EQ(err, c.err);
            }
            continue;
        }
        // Blocking, closed on exec, each wait bounded by the session bound.
        EXPECT_EQ(peer, getpid());
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // Both directions are checked, since the kernel keeps a separate timeout for receiving and
        // for sending.
        for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            timeval tv{};
            socklen_t len = sizeof tv;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
            // Only whole seconds are compared, so this holds only while kSessionWaitNanos is a
            // multiple of a second.
            EXPECT_EQ(static_cast<uint64_t>(tv.tv_sec) * timing::kNanosPerSecond, timing::kSessionWaitNanos);
        }
        // Closing our end does not take the connection out of the listener's queue. The accept,
        // which would block on an empty queue, still finds it and clears it before the next row.
        close(fd);
        int taken = accept(listener, nullptr, nullptr);
        EXPECT_GE(taken, 0);
        close(taken);
    }
    // Leaves no failure armed for the tests that run after this one.
    OsTestReset();
    close(listener);
}

TEST(SessionConnect, NoListenerIsNotRunning) {
    ScratchDir dir("connect");
    std::string file = dir / "file.sock";
    close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Three ways to have no listener: nothing at the path, a plain file that is no socket, and a
    // name of 200 characters, more than sun_path can hold. All must come to the same end.
    const std::string paths[] = {dir / "none.sock", file, dir / std::string(200, 'n')};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        int free = LowestFree();
        int fd = 7;
        EXPECT_EQ(SessionConnect(path.c_str(), false, &fd, nullptr), kConnectNotRunning);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(LowestFree(), free);
    }
}

// A listener of another user's: refused, unless any peer is asked for (a
// test's stand-in for that user's client).
TEST(SessionConnect, AnotherUsersListenerIsNotOurs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ScratchDir dir("connect");
    std::string sock = dir / "other.sock";
    // Two pipes keep the processes in step: ready brings the child's word that it listens, and
    // hold keeps the child alive until the parent closes its end.
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child must drop its own copy of the write end, or its read on hold would never see
        // end of file.
        close(hold[1]);
        // Bound as root, listened as nobody: the listen sets the credentials.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        // The order matters: the socket file is made while still root, and the identity is given
        // up before listen. The first step to fail skips the rest and sends 'n'.
        char ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                          setresuid(65534, 65534, 65534) == 0 && listen(fd, 16) == 0
                      ? 'y'
                      : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char end;
        // Nothing is ever written to hold, so this returns 0 when the parent closes its end, and
        // the child exits with 0.
        ssize_t n = read(hold[0], &end, 1);  // until the parent is done
        _exit(n < 0 ? 1 : 0);
    }
    // With the parent's copy closed, a child that dies before writing gives end of file here, not
    // a read that hangs.
    close(ready[1]);
    close(hold[0]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    int fd = 7;
    pid_t peer = 0;
    EXPECT_EQ(SessionConnect(sock.c_str(), false, &fd, &peer), kConnectNotOurs);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(peer, 0);
    // The same listener, with the flag now true: the connect succeeds and peer is the child's pid,
    // so only the owner of the listener caused the refusal above.
    EXPECT_EQ(SessionConnect(sock.c_str(), true, &fd, &peer), kConnectOk);
    EXPECT_EQ(peer, child);
    if (fd >= 0) close(fd);
    // Must come before waitpid: the child exits only once this end is closed, and the two would
    // otherwise wait for each other.
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
}

}  // namespace
