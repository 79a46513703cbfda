// Each system call of a session's client and server, failed through the
// layer's seam, in real processes: a server of the host's own (a forked
// child) and clients forked one per step. The client answers a call it
// cannot complete as if the session were out of reach (a set "ERROR:", a
// fetch ""), never hangs or crashes, and a call it answered so never runs;
// the server drops only the connection a failure hit and serves the next;
// a region that cannot be made leaves the calls to the socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "package/frame.h"
#include "platform/test_control.h"
#include "session/transport/socket_path.h"
#include "package/session_start.h"
#include "session/server/server.h"
#include "tests/session/forked_server.h"
#include "tests/session/host_calls.h"

namespace {

constexpr unsigned kAll = 1u << 20;  // every call of the kind in that process
constexpr int kLimitSeconds = 60;    // far beyond any bound of the client's
// Many times the sockets' buffers: the server's sends meet a full one.
constexpr size_t kLongValue = 32u << 20;

// kReached: the calls are served as without the fault. kUnreached: as out of
// reach, and the set never takes effect. kLost: answered as out of reach,
// but the set may have run before its answer was lost (the client cannot
// know). kNoServer: the server does not start.
enum Expect { kReached, kUnreached, kLost, kNoServer };

struct Fault {
    OsCall call;
    unsigned nth;
    long err;
    unsigned count;
};
constexpr Fault kNone{OSCALL_COUNT, 0, 0, 0};

struct Case {
    const char* name;
    Fault client[2];
    Fault server;
    Expect expect;
    // First a long value set and fetched over the socket, which the
    // server's socket cannot take at once: its answer waits for room.
    bool longFirst;
};

const Case kCases[] = {
    // The client's calls.
    {"client socket", {{OSCALL_SysSocket, 1, EMFILE, kAll}, kNone}, kNone, kUnreached, false},
    {"client connect refused", {{OSCALL_SysConnect, 1, ECONNREFUSED, kAll}, kNone}, kNone, kUnreached, false},
    {"client connect queue full, retried", {{OSCALL_SysConnect, 1, EAGAIN, 3}, kNone}, kNone, kReached, false},
    {"client socket options", {{OSCALL_SysSockOpt, 1, ENOBUFS, kAll}, kNone}, kNone, kUnreached, false},
    {"client send", {{OSCALL_SysSend, 1, EPIPE, kAll}, kNone}, kNone, kUnreached, false},
    {"client send fails other", {{OSCALL_SysSend, 1, EIO, kAll}, kNone}, kNone, kUnreached, false},
    {"client memfd_create", {{OSCALL_SysMemfdCreate, 1, ENOMEM, kAll}, kNone}, kNone, kReached, false},
    {"client memfd_create unsupported", {{OSCALL_SysMemfdCreate, 1, ENOSYS, kAll}, kNone}, kNone, kReached, false},
    {"client ftruncate", {{OSCALL_SysFtruncate, 1, ENOSPC, kAll}, kNone}, kNone, kReached, false},
    {"client seals", {{OSCALL_SysSeals, 1, EPERM, kAll}, kNone}, kNone, kReached, false},
    {"client mmap", {{OSCALL_SysMmap, 1, ENOMEM, kAll}, kNone}, kNone, kReached, false},
    {"client file flags", {{OSCALL_SysFileFlags, 1, EBADF, kAll}, kNone}, kNone, kUnreached, false},
    {"client look at the directory", {{OSCALL_SysStat, 1, EACCES, kAll}, kNone}, kNone, kUnreached, false},
    {"client madvise", {{OSCALL_SysMadvise, 1, EINVAL, kAll}, kNone}, kNone, kReached, false},
    // The turn page refused: the client keeps its own count of spinners.
    {"client fstat of the turn page", {{OSCALL_SysFstat, 1, EIO, kAll}, kNone}, kNone, kReached, false},
    {"client receive on the socket path",
     {{OSCALL_SysMemfdCreate, 1, ENOMEM, kAll}, {OSCALL_SysReceive, 1, EIO, kAll}}, kNone, kLost, false},
    {"client receive interrupted", {{OSCALL_SysMemfdCreate, 1, ENOMEM, kAll}, {OSCALL_SysReceive, 1, EINTR, 4}},
     kNone, kReached, false},
    // The server's calls.
    {"server epoll_create", {kNone, kNone}, {OSCALL_SysEpollCreate, 1, EMFILE, 1}, kNoServer, false},
    {"server pipe", {kNone, kNone}, {OSCALL_SysPipe, 1, ENFILE, 1}, kNoServer, false},
    {"server epoll_ctl of the socket", {kNone, kNone}, {OSCALL_SysEpollCtl, 1, ENOMEM, 1}, kNoServer, false},
    {"server file flags", {kNone, kNone}, {OSCALL_SysFileFlags, 1, EBADF, 1}, kNoServer, false},
    {"server closer thread", {kNone, kNone}, {OSCALL_SysThread, 1, EAGAIN, 1}, kNoServer, false},
    {"server closer thread's signal mask", {kNone, kNone}, {OSCALL_SysSignalMask, 1, EINVAL, 1}, kNoServer, false},
    // Without the descriptor limit the closer's queue has its least size.
    {"server descriptor limit", {kNone, kNone}, {OSCALL_SysLimit, 1, EPERM, 1}, kReached, false},
    {"server accept out of descriptors", {kNone, kNone}, {OSCALL_SysAccept, 1, EMFILE, 1}, kReached, false},
    {"server accept aborted", {kNone, kNone}, {OSCALL_SysAccept, 1, ECONNABORTED, 1}, kReached, false},
    {"server accept other", {kNone, kNone}, {OSCALL_SysAccept, 1, EPROTO, 1}, kReached, false},
    {"server epoll_ctl of a connection", {kNone, kNone}, {OSCALL_SysEpollCtl, 2, ENOSPC, 1}, kUnreached, false},
    {"server epoll_wait", {kNone, kNone}, {OSCALL_SysEpollWait, 1, EINTR, 5}, kReached, false},
    {"server epoll_wait other", {kNone, kNone}, {OSCALL_SysEpollWait, 1, EBADF, 3}, kReached, false},
    {"server peer credentials", {kNone, kNone}, {OSCALL_SysSockOpt, 1, ENOBUFS, 1}, kUnreached, false},
    {"server receive", {kNone, kNone}, {OSCALL_SysReceive, 1, EIO, 1}, kUnreached, false},
    // The server's first seals and memfd are its turn page's, made when the
    // first client asks for it (before its region): without one the clients
    // keep their own count of spinners.
    {"server turn page memfd_create", {kNone, kNone}, {OSCALL_SysMemfdCreate, 1, EMFILE, 1}, kReached, false},
    {"server turn page seals", {kNone, kNone}, {OSCALL_SysSeals, 1, EPERM, 1}, kReached, false},
    {"server seals of a region", {kNone, kNone}, {OSCALL_SysSeals, 2, EIO, 1}, kUnreached, false},
    // The server maps the turn page (for its beat there) before the region.
    {"server mmap of the turn page", {kNone, kNone}, {OSCALL_SysMmap, 1, ENOMEM, 1}, kReached, false},
    {"server mmap of a region", {kNone, kNone}, {OSCALL_SysMmap, 2, ENOMEM, 1}, kUnreached, false},
    // The first fstat is the package's, of the file it counts threads by.
    {"server fstat of a region", {kNone, kNone}, {OSCALL_SysFstat, 2, EIO, 1}, kUnreached, false},
    {"server send of an answer", {{OSCALL_SysMemfdCreate, 1, ENOMEM, kAll}, kNone},
     {OSCALL_SysSend, 1, EIO, 1}, kLost, false},
    // The connection's watch changed for the room a long answer waits for
    // (third epoll_ctl: after the listening socket's and the connection's),
    // then back when it has gone (fourth). A failure closes the connection:
    // never left watched for nothing, with the client's next call unread.
    {"server epoll_ctl waiting for room", {{OSCALL_SysMemfdCreate, 1, ENOMEM, kAll}, kNone},
     {OSCALL_SysEpollCtl, 3, ENOMEM, 1}, kReached, true},
    {"server epoll_ctl after the room came", {{OSCALL_SysMemfdCreate, 1, ENOMEM, kAll}, kNone},
     {OSCALL_SysEpollCtl, 4, ENOMEM, 1}, kReached, true},
};

int g_failures = 0;
char g_dir[sizeof(sockaddr_un::sun_path)];
char g_socket[sizeof(sockaddr_un::sun_path)];

void Fail(const char* name, const char* what) {
    std::printf("FAIL %s: %s\n", name, what);
    std::fflush(stdout);
    ++g_failures;
}

std::string Call(std::vector<std::string> args) { return Call(ZodErValue, std::move(args)); }

void Arm(const Fault& f) {
    if (f.call != OSCALL_COUNT) OsTestFail(f.call, f.nth, f.err, f.count);
}

// Waits for the child within the limit (killed then); its exit code, or -1.
int Reap(pid_t pid) {
    time_t start = std::time(nullptr);
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::time(nullptr) - start > kLimitSeconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        usleep(2000);
    }
}

// Runs fn in a child that loaded the package; its exit code (-2: it hung).
template <typename Fn>
int InClient(Fn fn) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (ModuleEntry(0, 0) != 1) _exit(90);
        _exit(fn());
    }
    return pid < 0 ? -1 : Reap(pid);
}

// Whether the fault was spent: the call it fails was made.
bool Spent(const Fault& f) { return f.call == OSCALL_COUNT || OsTestFailsLeft(f.call) < f.count; }

// The server's child tells on its pipe whether its fault was spent: when
// asked, or at once when it cannot start.
int g_ask[2] = {-1, -1};
int g_tell[2] = {-1, -1};

void TellSpent(const Fault& f) {
    char c = Spent(f) ? 'y' : 'n';
    ssize_t ignored = write(g_tell[1], &c, 1);
    (void)ignored;
}

// 'y' or 'n' from the server's child; 0 when it said nothing in time.
char ServerSpent(bool ask) {
    if (ask) {
        char c = '?';
        if (write(g_ask[1], &c, 1) != 1) return 0;
    }
    pollfd p{g_tell[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, kLimitSeconds * 1000) != 1 || read(g_tell[0], &c, 1) != 1) return 0;
    return c;
}

pid_t StartServer(const Fault& fault) {
    return ForkSessionServer(
        g_socket,
        [fault] {
            Arm(fault);
            std::thread([fault] {
                char c;
                if (read(g_ask[0], &c, 1) == 1) TellSpent(fault);
            }).detach();
        },
        [fault] { TellSpent(fault); });
}

void StopServer(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    unlink(g_socket);
}

void RunCase(const Case& c) {
    pid_t server = StartServer(c.server);
    bool clientSide = c.server.call == OSCALL_COUNT;
    // A value set before, by a client without faults: only where the
    // server's fault cannot be spent on it.
    if (clientSide && InClient([] { return Call({"PRESET", "pre"}) == "ERROR:" ? 0 : 1; }) != 0)
        Fail(c.name, "the value set before the fault did not reach the server");
    Expect expect = c.expect;
    int rc = InClient([&c, clientSide, expect] {
        Arm(c.client[0]);
        Arm(c.client[1]);
        if (c.longFirst) {
            std::string value(kLongValue, 'v');
            Call({"LONG", value});
            std::string got = Call({"LONG"});
            // Lost with its connection when the first watch failed.
            if (got != value && !(c.server.nth == 3 && got == "")) return 6;
        }
        // A set of a name without a value answers "ERROR:" when served too:
        // the later look at the server tells the two apart.
        if (Call({"X", "x"}) != "ERROR:") return 1;
        // Served, a fetch gives the value set before, or what the pool
        // gives for a name without one (never ""); out of reach, "". A
        // server's fault hit the set's connection only: the fetch, on a
        // new one, is served.
        std::string pre = Call({"PRESET"});
        if (clientSide) {
            if (expect == kReached && pre != "pre") return 2;
            if (expect != kReached && pre != "") return 3;
        } else {
            if (expect == kNoServer && pre != "") return 3;
            if (expect != kNoServer && pre != "PRESET") return 4;
        }
        return Spent(c.client[0]) && Spent(c.client[1]) ? 0 : 5;
    });
    if (rc == -2) Fail(c.name, "the client hung");
    else if (rc == 1) Fail(c.name, "the set under the fault answered other than \"ERROR:\"");
    else if (rc == 2) Fail(c.name, "a fetch under the fault lost a value the server holds");
    else if (rc == 3) Fail(c.name, "a fetch under the fault answered other than \"\"");
    else if (rc == 4) Fail(c.name, "the server's next connection was not served");
    else if (rc == 5) Fail(c.name, "the client never made the call failed");
    else if (rc == 6) Fail(c.name, "a long value came back wrong");
    else if (rc != 0) Fail(c.name, "the client under the fault ended abnormally");
    if (expect == kNoServer) {
        if (ServerSpent(false) != 'y') Fail(c.name, "the server never made the call failed");
        if (Reap(server) != 3) Fail(c.name, "the server started in spite of the fault");
        unlink(g_socket);
        return;
    }
    // Served afterwards, and the set under the fault ran only if reached.
    rc = InClient([expect] {
        std::string x = Call({"X"});
        if (expect == kReached && x != "x") return 1;
        if (expect == kUnreached && x != "X") return 2;
        if (Call({"AFTER", "a"}) != "ERROR:" || Call({"AFTER"}) != "a") return 3;
        return 0;
    });
    if (rc == -2) Fail(c.name, "the client after the fault hung");
    else if (rc == 1) Fail(c.name, "the set under the fault did not take effect");
    else if (rc == 2) Fail(c.name, "a set answered as failed took effect");
    else if (rc == 3) Fail(c.name, "the server no longer serves other connections");
    else if (rc != 0) Fail(c.name, "the client after the fault ended abnormally");
    if (!clientSide && ServerSpent(true) != 'y') Fail(c.name, "the server never made the call failed");
    StopServer(server);
}

}  // namespace

int main() {
    std::string scratch = UseScratchSession("seam", "seam");
    if (scratch.empty()) return 1;
    // The directory of sockets, with mkdir failed first.
    OsTestFail(OSCALL_SysMkdir, 1, EACCES, 1);
    if (SessionDirectory(g_dir, sizeof g_dir, true) != kDirFailed) Fail("mkdir", "a failed mkdir not told");
    OsTestReset();
    if (SessionDirectory(g_dir, sizeof g_dir, true) != kDirOk ||
        !SessionFilePath(g_dir, "seam", ".sock", g_socket, sizeof g_socket)) {
        std::printf("FAIL no socket directory\n");
        return 1;
    }
    if (pipe(g_ask) != 0 || pipe(g_tell) != 0) {
        std::printf("FAIL no pipes\n");
        return 1;
    }
    for (const Case& c : kCases) RunCase(c);
    rmdir(g_dir);
    rmdir(scratch.c_str());
    if (g_failures == 0) std::printf("seam: all passed\n");
    return g_failures == 0 ? 0 : 1;
}
