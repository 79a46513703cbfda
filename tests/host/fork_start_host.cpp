// Forks timed against the start of the package's server: the package is
// linked in, as in the unit tests, so that a seam holds the server's thread
// at its start (where the interpreter, once it runs, holds a lock of its
// own) while another thread forks.
//
//   fork_start_host CASE   prints "fork_start CASE: passed" and exits 0
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/frame.h"
#include "platform/os_services.h"
#include "platform/test_control.h"
#include "vars/server.h"
#include "wait_bounded.h"

namespace {

const char* g_case = "";
int g_failures = 0;
pid_t g_parent = 0;

void Check(bool ok, const char* what, const std::string& got) {
    if (ok) return;
    std::printf("FAIL %s: %s [%s]\n", g_case, what, got.c_str());
    std::fflush(stdout);
    ++g_failures;
}

std::string Call(std::initializer_list<const char*> args) {
    RXSTRING argv[2];
    ULONG argc = 0;
    for (const char* a : args) {
        MAKERXSTRING(argv[argc], const_cast<char*>(a), std::strlen(a));
        ++argc;
    }
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    if (ZodErValue("ZodErValue", argc, argv, "SESSION", &result) != 0) return "<40>";
    return std::string(result.strptr, result.strlength);
}

std::string Set(const char* name, const char* value) { return Call({name, value}); }
std::string Fetch(const char* name) { return Call({name}); }

std::string Describe(int status) {
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

// The seam: the server's thread, at its start, in the process it holds in
// (the parent, or any child), waits until released; g_held says it is there.
enum Hold { kHoldInParent, kHoldInChild };
Hold g_hold = kHoldInParent;
int g_release[2];
std::atomic<bool> g_held{false};

void AtPoint(OsTestPoint point, ULONG, ULONG) {
    if (point != OSPOINT_ServerStarting) return;
    if ((getpid() == g_parent) != (g_hold == kHoldInParent)) return;
    g_held = true;
    char c;
    while (read(g_release[0], &c, 1) != 1) {
    }
}

void Release() {
    if (write(g_release[1], "r", 1) != 1) _exit(3);
}

// The first call, on a thread of its own: it starts the server.
std::string g_firstSet;
void* FirstCall(void*) {
    g_firstSet = Set("X", "parent");
    return nullptr;
}

void AwaitHeld() {
    for (int ms = 0; !g_held; ++ms) {
        if (ms > 60000) {
            std::printf("FAIL %s: the server never reached its start\n", g_case);
            _exit(1);
        }
        usleep(1000);
    }
}

// The state the fork left the parent's server in: read by a fork handler
// of the host's made before the package's, so run after the package's
// prepare step.
std::atomic<bool> g_noteAtFork{false};
ServerLife g_stateAtFork = kNotStarted;
void NoteTheState() {
    if (g_noteAtFork) g_stateAtFork = ServerState();
}

// Lets the start go once the fork waits for it (beside the first caller).
std::atomic<bool> g_forked{false};
void* ReleaseWhenTheForkWaits(void*) {
    while (!g_forked && OsTestEventWaiters(hevReady) < 2) usleep(1000);
    Release();
    return nullptr;
}

int Passed() {
    if (g_failures != 0) return 1;
    std::printf("fork_start %s: passed\n", g_case);
    std::fflush(stdout);
    return 0;
}

// A fork while the server starts waits until the start has ended: the
// child gets a server of its own; the parent keeps its variables.
int ForkWaitsForTheStartOnce() {
    g_parent = getpid();
    pthread_t first, releaser;
    if (pthread_create(&first, nullptr, FirstCall, nullptr) != 0) return 3;
    AwaitHeld();
    if (pthread_create(&releaser, nullptr, ReleaseWhenTheForkWaits, nullptr) != 0) return 3;
    g_noteAtFork = true;
    pid_t pid = fork();
    if (pid == 0) {
        std::string before = Fetch("X"), set = Set("Y", "child"), after = Fetch("Y");
        _exit(before != "X" ? 11 : set != "ERROR:" ? 12 : after != "child" ? 13 : 0);
    }
    g_noteAtFork = false;
    g_forked = true;
    Check(g_stateAtFork == kServing, "the fork waited until the server served",
          "state " + std::to_string(static_cast<int>(g_stateAtFork)));
    pthread_join(releaser, nullptr);
    pthread_join(first, nullptr);
    int status = WaitBounded(pid);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child's own server (11: parent's value, 12: set, 13: fetch)", Describe(status));
    Check(g_firstSet == "ERROR:", "the first set, as new", g_firstSet);
    std::string v = Fetch("X");
    Check(v == "parent", "the parent's value", v);
    return g_failures == 0 ? 0 : 1;
}

// Rounds, each in a process of its own.
int ForkWaitsForTheStart() {
    for (int round = 0; round < 5; ++round) {
        pid_t pid = fork();
        if (pid == 0) _exit(ForkWaitsForTheStartOnce());
        int status = WaitBounded(pid);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a round", Describe(status));
        if (g_failures != 0) break;
    }
    return Passed();
}

// A start that does not end in time has failed, also for a fork that waited
// for it: that fork's child answers at once as when the variables cannot
// be reached, and starts no thread.
int StartOutlastsTheFork() {
    g_parent = getpid();
    pthread_t first;
    if (pthread_create(&first, nullptr, FirstCall, nullptr) != 0) return 3;
    AwaitHeld();
    pid_t pid = fork();
    if (pid == 0) {
        std::string set = Set("Y", "child"), fetched = Fetch("Y");
        ULONG changes;
        ULONG threads = OsPackageThreads(&changes);
        _exit(set != "ERROR:" ? 11 : fetched != "" ? 12 : threads != 0 ? 13 : 0);
    }
    Check(ServerState() == kFailed, "the start failed at its limit",
          "state " + std::to_string(static_cast<int>(ServerState())));
    Release();
    pthread_join(first, nullptr);
    int status = WaitBounded(pid);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child answered as without variables (11: set, 12: fetch, 13: a thread started)",
          Describe(status));
    Check(g_firstSet == "ERROR:", "the first set failed", g_firstSet);
    std::string v = Fetch("X");
    Check(v == "", "the parent's variables are gone for good", v);
    return Passed();
}

// A child whose own server's start never ends (its parent's thread held
// the interpreter's lock at the fork, say) answers its calls as when the
// variables cannot be reached, after the start's limit, and never hangs.
int ChildStartNeverEnds() {
    g_parent = getpid();
    g_hold = kHoldInChild;
    std::string v = Set("X", "parent");
    Check(v == "ERROR:", "the parent's first set", v);
    pid_t pid = fork();
    if (pid == 0) {
        std::string set = Set("Y", "child"), fetched = Fetch("Y");
        _exit(!g_held ? 10 : set != "ERROR:" ? 11 : fetched != "" ? 12 : 0);
    }
    int status = WaitBounded(pid);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child answered as without variables (10: no start, 11: set, 12: fetch)", Describe(status));
    v = Fetch("X");
    Check(v == "parent", "the parent's value", v);
    return Passed();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_case = argv[1];
    std::string c = argv[1];
    if (pipe(g_release) != 0) return 3;
    if (pthread_atfork(NoteTheState, nullptr, nullptr) != 0) return 3;
    if (ModuleEntry(0, 0) != 1) return 3;
    g_osTestPoint.store(AtPoint);
    if (c == "waits-for-start") return ForkWaitsForTheStart();
    if (c == "start-outlasts-fork") return StartOutlastsTheFork();
    if (c == "child-start-never-ends") return ChildStartNeverEnds();
    return 2;
}
