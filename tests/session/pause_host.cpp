// A session's server paused at each stage of a request, for each way a
// request travels: through the connection's region, over the socket (a
// value longer than any region), and from the shell (zoder-session set).
// The server is a child of this host; a hook at its test points stops it
// there. A call answered as failed never takes effect later; a call the
// server had taken waits past its bound and is answered as done.
// Usage: pause_host ZODER_SESSION
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/frame.h"
#include "platform/test_control.h"
#include "session/policy.h"
#include "session/transport/socket_path.h"
#include "package/session_start.h"
#include "session/server/server.h"
#include "tests/session/forked_server.h"
#include "tests/session/host_calls.h"

namespace {

constexpr uint64_t kLimitNanos = 60 * timing::kNanosPerSecond;  // far beyond any bound of the client's
constexpr size_t kLongValue = 9u << 20;                          // over the largest region

enum Way { kRegion, kSocket, kShell };
// kIdle: stopped by this host while it waits for work; kAtAnswer: right
// after answering the call before (the region still awake); kAtTaken:
// having taken the call, before running it.
enum Stage { kIdle, kAtAnswer, kAtTaken };

struct Case {
    const char* name;
    Way way;
    Stage stage;
};

const Case kCases[] = {
    {"region, server idle", kRegion, kIdle},
    {"region, stopped after the answer before", kRegion, kAtAnswer},
    {"region, stopped having taken the call", kRegion, kAtTaken},
    {"socket, server idle", kSocket, kIdle},
    {"socket, stopped after the answer before", kSocket, kAtAnswer},
    {"socket, stopped having taken the call", kSocket, kAtTaken},
    {"shell, server idle", kShell, kIdle},
    {"shell, stopped having taken the call", kShell, kAtTaken},
};

const char* g_tool = nullptr;
char g_dir[sizeof(sockaddr_un::sun_path)];
char g_socket[sizeof(sockaddr_un::sun_path)];
int g_failures = 0;

int g_rc = 0;  // the client's exit code, said with a failure
void Fail(const char* name, const char* what) {
    std::printf("FAIL %s: %s (client exit %d)\n", name, what, g_rc);
    std::fflush(stdout);
    ++g_failures;
}

uint64_t Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * timing::kNanosPerSecond + static_cast<uint64_t>(t.tv_nsec);
}

std::string Call(std::vector<std::string> args) { return Call(ZodErValue, std::move(args)); }

// The server's hook: stops its whole process at the nth arrival at point.
OsTestPoint g_stopPoint = OSPOINT_SessionTaken;
unsigned g_stopNth = 0;
unsigned g_seen = 0;
void StopHere(OsTestPoint point, ULONG, ULONG) {
    // To this thread: a signal to the process may be taken by another
    // thread, and this one would run on until its next system call.
    if (point == g_stopPoint && ++g_seen == g_stopNth) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSTOP);
}

pid_t StartServer(OsTestPoint point, unsigned nth) {
    return ForkSessionServer(
        g_socket,
        [point, nth] {
            // A group of its own, whose parent this host is: were its group
            // this host's, and left without a parent outside it (the one who
            // started the tests gone) while the server is stopped, the
            // kernel would hang it up and continue it.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // so not left behind by a host killed
            g_stopPoint = point;
            g_stopNth = nth;
            if (nth != 0) g_osTestPoint.store(StopHere);
        },
        [] {});
}

// A forked client that loaded the package and runs fn: its pid.
template <typename Fn>
pid_t Client(Fn fn) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (ModuleEntry(0, 0) != 1) _exit(90);
        _exit(fn());
    }
    return pid;
}

// zoder-session set -s pause A VALUE, quiet: its pid.
pid_t ShellSet(const char* value) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(g_tool, g_tool, "set", "-s", "pause", "A", value, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The exit code once the process ends within the limit; -2 when it did not
// (killed then), -1 when it ended otherwise.
int Reap(pid_t pid) {
    uint64_t start = Now();
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (Now() - start > kLimitNanos) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        usleep(2000);
    }
}

// Until the server is stopped (its own hook, or this host's SIGSTOP).
bool AwaitStopped(pid_t server) {
    int status = 0;
    return waitpid(server, &status, WUNTRACED) == server && WIFSTOPPED(status);
}

// Answers a package client exits with.
constexpr int kFailed = 10, kDone = 11, kOther = 12;
// A look at A afterwards: the value wanted, another, or no answer.
constexpr int kLookWanted = 0, kLookOther = 20, kLookUnreached = 21;

void RunCase(const Case& c) {
    // The first two requests are the preset's; the case's own calls come after.
    OsTestPoint point = c.stage == kAtAnswer ? OSPOINT_SessionAnswered : OSPOINT_SessionTaken;
    pid_t server = StartServer(point, c.stage == kIdle ? 0 : 3);
    std::string value = c.way == kSocket ? std::string(kLongValue, 'n') : std::string("new");
    if (Reap(Client([] { return Call({"A", "old"}) == "ERROR:" && Call({"A"}) == "old" ? 0 : 1; })) != 0) {
        Fail(c.name, "the value set before was not served");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return;
    }
    // A call goes through a region only on a connection that has one, which
    // its first call makes: the client of a region's idle case makes a call
    // before, then waits (a pipe each way) while this host stops the server.
    bool callBefore = c.way == kRegion && c.stage == kIdle;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
    if (callBefore && (pipe(ready) != 0 || pipe(go) != 0)) {
        Fail(c.name, "no pipe");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return;
    }
    // Stopped before the call begins (a stop lands on the loop's thread
    // only when it next waits or calls).
    bool stopped = c.stage != kIdle || callBefore || (kill(server, SIGSTOP) == 0 && AwaitStopped(server));
    pid_t client;
    if (c.way == kShell) {
        client = ShellSet(value.c_str());
    } else {
        client = Client([&c, &value, callBefore, &ready, &go] {
            // The call before, on the same connection, answered before the
            // stop ("ERROR:": B had no value).
            if (c.stage == kAtAnswer && Call({"B", c.way == kSocket ? value : "b"}) != "ERROR:") return kOther;
            if (callBefore) {
                char byte = 0;
                close(ready[0]);
                close(go[1]);
                if (Call({"B", "b"}) != "ERROR:" || write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
                    return kOther;
            }
            // A set of a name with a value answers "" when done.
            std::string got = Call({"A", value});
            return got == "ERROR:" ? kFailed : got.empty() ? kDone : kOther;
        });
    }
    if (callBefore) {
        char byte = 0;
        close(ready[1]);
        close(go[0]);
        // Told only when it waits: a client gone would make the write a SIGPIPE.
        bool waits = read(ready[0], &byte, 1) == 1;
        stopped = waits && kill(server, SIGSTOP) == 0 && AwaitStopped(server);
        if (waits && write(go[1], &byte, 1) != 1) stopped = false;
        close(ready[0]);
        close(go[1]);
    }
    if (c.stage != kIdle) stopped = AwaitStopped(server);
    if (!stopped) Fail(c.name, "the server did not stop");
    uint64_t at = Now();
    int failed = c.way == kShell ? 3 : kFailed;
    int done = c.way == kShell ? 0 : kDone;
    int rc;
    if (c.stage == kAtTaken) {
        // Past the client's bound, counted from before the stop: it waits still.
        while (Now() - at < timing::kSessionWaitNanos + 2 * timing::kNanosPerSecond) usleep(50000);
        int status = 0;
        if (waitpid(client, &status, WNOHANG) == client) {
            kill(server, SIGCONT);
            g_rc = rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            Fail(c.name, "a call the server had taken was given up at the bound");
        } else {
            kill(server, SIGCONT);
            g_rc = rc = Reap(client);
        }
        if (rc != done) Fail(c.name, "a call the server had taken was not answered as done");
    } else {
        g_rc = rc = Reap(client);
        kill(server, SIGCONT);
        if (rc != failed) Fail(c.name, "a call to a stopped server was not answered as failed");
    }
    // What the server holds now that it has gone on. A look is a call with
    // the client's own bound: on a loaded machine it may find the resumed
    // server out of reach (a fetch then answers "", which A, set from the
    // start, never holds), which says nothing of the value; it looks again
    // until the server answers.
    std::string want = rc == done ? value : std::string("old");
    int look = kLookUnreached;
    bool ended = false;
    for (uint64_t from = Now(); look == kLookUnreached && !ended && Now() - from < kLimitNanos;) {
        // Looked again only while the server lives: a server that ended
        // would be out of reach at once, again and again.
        ended = waitpid(server, nullptr, WNOHANG) != 0;
        if (ended) break;
        look = Reap(Client([&want] {
            std::string got = Call({"A"});
            return got == want ? kLookWanted : got.empty() ? kLookUnreached : kLookOther;
        }));
    }
    if (look == kLookOther)
        Fail(c.name, rc == done ? "a call answered as done did not take effect"
                                : "a call answered as failed took effect later");
    else if (ended)
        Fail(c.name, "the server ended once it had gone on");
    else if (look != kLookWanted)
        Fail(c.name, "the server did not answer a look once it had gone on");
    if (!ended) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    unlink(g_socket);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pause_host ZODER_SESSION\n");
        return 2;
    }
    g_tool = argv[1];
    std::string scratch = UseScratchSession("pause", "pause");
    if (scratch.empty()) return 1;
    if (SessionDirectory(g_dir, sizeof g_dir, true) != kDirOk ||
        !SessionFilePath(g_dir, "pause", ".sock", g_socket, sizeof g_socket)) {
        std::printf("FAIL no socket directory\n");
        return 1;
    }
    for (const Case& c : kCases) RunCase(c);
    rmdir(g_dir);
    rmdir(scratch.c_str());
    if (g_failures == 0) std::printf("pause: all passed\n");
    return g_failures == 0 ? 0 : 1;
}
