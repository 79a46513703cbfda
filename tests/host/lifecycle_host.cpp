// A host of Regina that uses the package the way real hosts on Linux do:
// it forks after using it (also while another thread is inside a request),
// calls it from its own exit handlers after the package's end has run, and
// ends main with pthread_exit (also at the moment its other threads end).
// The package is loaded by Regina from REGINA_ADDON_DIR or its add-on
// directory, as for any program.
//
//   lifecycle_host CASE     prints "lifecycle CASE: passed" and exits 0
#define INCL_RXSHV
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wait_bounded.h"

namespace {

const char* g_case = "";
int g_failures = 0;

void Check(bool ok, const char* what, const std::string& got) {
    if (ok) return;
    std::printf("FAIL %s: %s [%s]\n", g_case, what, got.c_str());
    std::fflush(stdout);
    ++g_failures;
}

// Runs a REXX program body on the calling thread (registering the package
// for this thread first); its RETURN value.
std::string Rexx(const std::string& body) {
    std::string source =
        "call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'\n"
        "call ZolLoadFuncs\n" +
        body + "\n";
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], &source[0], source.size());
    MAKERXSTRING(instore[1], nullptr, 0);
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    SHORT rc = 0;
    APIRET started = RexxStart(0, nullptr, "lifecycle", instore, nullptr, RXCOMMAND, nullptr, &rc,
                               &result);
    if (started != 0) return "<RexxStart " + std::to_string(static_cast<long>(started)) + ">";
    std::string value(result.strptr ? result.strptr : "", result.strptr ? result.strlength : 0);
    if (result.strptr != nullptr && result.strptr != buffer) RexxFreeMemory(result.strptr);
    return value;
}

// The process's threads now, by id.
std::set<long> Threads() {
    std::set<long> ids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
    return ids;
}

// The threads that were not there before, as text ("" when none): a thread
// that has just ended may still be listed for a moment, so only new ids
// tell that a thread was started.
std::string NewThreads(const std::set<long>& before) {
    std::string added;
    for (long id : Threads())
        if (before.count(id) == 0) added += (added.empty() ? "" : " ") + std::to_string(id);
    return added;
}

int Passed() {
    if (g_failures != 0) return 1;
    std::printf("lifecycle %s: passed\n", g_case);
    std::fflush(stdout);
    return 0;
}

// --- After the package's end: the starter thread, and another thread ---

std::set<long> g_threadsBefore;
char g_profile[] = "lifecycle-profile.ini";  // in the test's working directory

// Registered before the package was loaded, so it runs after the package's
// exit routine: the teardown has happened, the process is ending.
void StarterAfterTheEnd() {
    std::string fetched = Rexx("return ZodErValue('X')");
    std::string set = Rexx("return ZodErValue('Y', 'late')");
    Check(fetched == "", "fetch after the end answers as after a failed start", fetched);
    Check(set == "ERROR:", "set after the end fails", set);
    std::string added = NewThreads(g_threadsBefore);
    Check(added.empty(), "no server was started at the end", added);
    _exit(Passed());
}

int ExitStarter() {
    std::atexit(StarterAfterTheEnd);
    std::string v = Rexx("call ZodErValue 'X', 'kept'; return ZodErValue('X')");
    Check(v == "kept", "set and fetch before the end", v);
    g_threadsBefore = Threads();
    std::exit(0);
}

int g_wake[2];
std::string g_otherFetch, g_otherSet;

void* OtherThread(void*) {
    Rexx("return ''");  // registered on this thread, nothing else yet
    char c;
    while (read(g_wake[0], &c, 1) < 0) {
    }
    g_otherFetch = Rexx("return ZodErValue('X')");
    g_otherSet = Rexx("return ZodErValue('Y', 'late')");
    return nullptr;
}

pthread_t g_other;

void OtherAfterTheEnd() {
    if (write(g_wake[1], "g", 1) != 1) _exit(3);
    pthread_join(g_other, nullptr);
    Check(g_otherFetch == "", "another thread's fetch after the end", g_otherFetch);
    Check(g_otherSet == "ERROR:", "another thread's set after the end", g_otherSet);
    std::string added = NewThreads(g_threadsBefore);
    Check(added.empty(), "no server was started at the end", added);
    _exit(Passed());
}

int ExitOther() {
    std::atexit(OtherAfterTheEnd);
    if (pipe(g_wake) != 0) return 3;
    pthread_create(&g_other, nullptr, OtherThread, nullptr);
    std::string v = Rexx("call ZodErValue 'X', 'kept'; return ZodErValue('X')");
    Check(v == "kept", "set and fetch before the end", v);
    g_threadsBefore = Threads();
    std::exit(0);
}

// --- Fork: the child gets a package of its own ---

std::string g_busyResult;

// One program run for the whole test, so that a fork never meets this
// thread inside Regina's own start or end of a run (Regina holds a lock of
// its own there, which a child could never take again).
void* Busy(void*) {
    g_busyResult = Rexx(
        "call ZodErValue 'BUSY', 'running'; n = 0\n"
        "do until ZodErValue('STOP') == 'yes'\n"
        "  n = n + 1; call ZodErValue 'B.'n, n\n"
        "  if ZodErValue('B.'n) \\= n then return 'lost' n\n"
        "end\n"
        "return 'ok'");
    return nullptr;
}

// A child forked after the package's end (from an exit handler that runs
// after it) answers as after the teardown, and starts no server.
void ForkAfterTheEnd() {
    pid_t pid = fork();
    if (pid == 0) {
        std::set<long> before = Threads();
        std::string fetched = Rexx("return ZodErValue('X')");
        std::string set = Rexx("return ZodErValue('Y', 'late')");
        int code = fetched != "" ? 11 : set != "ERROR:" ? 12 : !NewThreads(before).empty() ? 13 : 0;
        _exit(code);
    }
    int status = WaitBounded(pid);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child answers as after the teardown (11: fetch, 12: set, 13: a server started)",
          WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
    _exit(Passed());
}

int ExitFork() {
    std::atexit(ForkAfterTheEnd);
    std::string v = Rexx("call ZodErValue 'X', 'kept'; return ZodErValue('X')");
    Check(v == "kept", "set and fetch before the end", v);
    std::exit(0);
}

// In the child: the package works, with variables of its own; its end runs.
[[noreturn]] void ChildUsesThePackage() {
    std::string v = Rexx(
        "a = ZodErValue('X'); r = ZodErValue('Y', 'child'); return a'/'r'/'ZodErValue('Y')");
    std::exit(v == "X/ERROR:/child" ? 0 : 10);
}

int Fork() {
    std::string v = Rexx("call ZodErValue 'X', 'parent'; return ZodErValue('X')");
    Check(v == "parent", "parent set and fetch", v);
    // A child forked while no other thread runs, then many while a thread
    // of the parent is busy with requests (and so, some of the time, holds
    // the request mutex or waits for the server when the fork happens).
    pthread_t busy{};
    for (int round = 0; round < 25; ++round) {
        if (round == 1) {
            pthread_create(&busy, nullptr, Busy, nullptr);
            // Forks start once the busy thread is inside its run.
            while (Rexx("return ZodErValue('BUSY')") != "running") sched_yield();
        }
        pid_t pid = fork();
        if (pid == 0) ChildUsesThePackage();
        int status = WaitBounded(pid);
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's package works",
              WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)));
    }
    Rexx("call ZodErValue 'STOP', 'yes'");
    pthread_join(busy, nullptr);
    Check(g_busyResult == "ok", "the busy thread's values", g_busyResult);
    v = Rexx("return ZodErValue('X')");
    Check(v == "parent", "the parent's variables are untouched", v);
    return Passed();
}

// --- main ends with pthread_exit: the process still ends, normally ---

int g_report[2];
void EndedNormally() {
    // Registered before the package was loaded: runs after its exit routine.
    std::string open = Rexx("return ZodErPrfOpen('" + std::string(g_profile) + "')");
    if (write(g_report[1], open.empty() ? "E" : "?", 1) != 1) _exit(3);
}

// In the child: the exit list's check is registered, a variable set and the
// profile opened, so that the end has both to close.
void ChildOpensTheProfile() {
    close(g_report[0]);
    std::atexit(EndedNormally);
    std::string v =
        Rexx("call ZodErValue 'X', 'x'; return ZodErPrfOpen('" + std::string(g_profile) + "')");
    if (v != g_profile) _exit(4);
}

void* LateThread(void*) {
    // Ends after main: its end is the process's last.
    char c;
    while (read(g_wake[0], &c, 1) < 0) {
    }
    Rexx("call ZodErValue 'LATE', 'late'");
    return nullptr;
}

// mainLast: the package's thread ends first and main after it; otherwise
// main ends first and a thread of the package's users after it.
int PthreadExit(bool mainLast) {
    if (pipe(g_report) != 0 || pipe(g_wake) != 0) return 3;
    pid_t pid = fork();
    if (pid == 0) {
        ChildOpensTheProfile();
        pthread_t t;
        pthread_create(&t, nullptr, LateThread, nullptr);
        if (mainLast) {
            if (write(g_wake[1], "g", 1) != 1) _exit(3);
            pthread_join(t, nullptr);
        } else {
            pthread_detach(t);
            if (write(g_wake[1], "g", 1) != 1) _exit(3);
        }
        pthread_exit(nullptr);
    }
    close(g_report[1]);
    int status = WaitBounded(pid);
    char how = 0;
    if (read(g_report[0], &how, 1) != 1) how = 0;
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the process ended, with status 0",
          WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
    // After the exit routine no profile opens: the end ran it.
    Check(how == 'E', "the exit list ran at the end", std::string(1, how ? how : '-'));
    unlink(g_profile);
    return Passed();
}

// Main and threads that used the package end at the same moment: each
// thread's end looks at main while main is still ending, and main's end
// finds the threads still alive. Whichever is last, the process ends and
// its exit list runs. The host's own thread key is made after the package's,
// so its destructor runs after the package's in each thread: in main it lets
// the threads end and waits until they are past the package's end; in each
// thread it lingers until main is gone, and a little after.
constexpr int kTogetherThreads = 4;
constexpr int kTogetherRounds = 5;
int g_passed[2];
pthread_key_t g_hostKey;

char TaskState(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* paren = std::strrchr(buf, ')');
    return paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

void HostKeyEnds(void* which) {
    if (which == reinterpret_cast<void*>(1)) {  // main
        if (write(g_wake[1], "gggg", kTogetherThreads) != kTogetherThreads) _exit(3);
        char c[kTogetherThreads];
        for (int got = 0; got < kTogetherThreads;) {
            ssize_t n = read(g_passed[0], c, sizeof c);
            if (n > 0) got += static_cast<int>(n);
        }
        return;
    }
    if (write(g_passed[1], "p", 1) != 1) _exit(3);
    for (int ms = 0; ms < 10000 && TaskState(getpid()) != 'Z'; ++ms) usleep(1000);
    usleep(100000);
}

void* EndTogether(void*) {
    pthread_setspecific(g_hostKey, reinterpret_cast<void*>(2));
    Rexx("call ZodErValue 'T', 't'");
    char c;
    while (read(g_wake[0], &c, 1) < 0) {
    }
    return nullptr;
}

int PthreadExitTogether() {
    for (int round = 0; round < kTogetherRounds; ++round) {
        if (pipe(g_report) != 0 || pipe(g_wake) != 0 || pipe(g_passed) != 0) return 3;
        pid_t pid = fork();
        if (pid == 0) {
            ChildOpensTheProfile();
            if (pthread_key_create(&g_hostKey, HostKeyEnds) != 0) _exit(3);
            pthread_setspecific(g_hostKey, reinterpret_cast<void*>(1));
            for (int i = 0; i < kTogetherThreads; ++i) {
                pthread_t t;
                if (pthread_create(&t, nullptr, EndTogether, nullptr) != 0) _exit(3);
                pthread_detach(t);
            }
            pthread_exit(nullptr);
        }
        close(g_report[1]);
        int status = WaitBounded(pid);
        char how = 0;
        if (read(g_report[0], &how, 1) != 1) how = 0;
        for (int fd : {g_report[0], g_wake[0], g_wake[1], g_passed[0], g_passed[1]}) close(fd);
        bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0 && how == 'E';
        Check(ended, "the process ended, with status 0, after its exit list",
              "round " + std::to_string(round) + ": " +
                  (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                       : "exit " + std::to_string(WEXITSTATUS(status))) +
                  ", exit list " + std::string(1, how ? how : '-'));
        if (!ended) break;
    }
    unlink(g_profile);
    return Passed();
}


// --- pthread_exit ends: who ends last, and what the process has left ---
//
// Each case runs in a child whose main ends with pthread_exit. The thread
// that works last writes 'D' when its work is done, just before it ends;
// the exit list, after the package's end, writes 'E'. "DE" and status 0:
// the process ended when its last thread did, never under a working one.

int g_out[2];  // the child's report

void Report(char c) {
    if (write(g_out[1], &c, 1) != 1) _exit(3);
}

bool g_reportsItsEnd = false;  // this process is a case's child
void ExitListRan() {
    // Registered before the package was loaded: runs after its exit routine,
    // after which no profile opens.
    if (!g_reportsItsEnd) return;
    std::string open = Rexx("return ZodErPrfOpen('" + std::string(g_profile) + "')");
    Report(open.empty() ? 'E' : '?');
}

// Waits until main has ended: joined, which needs neither /proc nor a
// free descriptor. (Each child has one thread that waits for it.)
pthread_t g_main;
void AwaitMainEnded() {
    if (pthread_join(g_main, nullptr) != 0) _exit(5);
}

// Calls of the package that prove the thread still works (and a process
// ended under it would cut short).
void Work(const char* who) {
    for (int i = 0; i < 50; ++i) {
        std::string v = Rexx("call ZodErValue 'W', '" + std::string(who) + "'; return ZodErValue('W')");
        if (v != who) _exit(6);
    }
}

struct Ended {
    int status;
    std::string report;
};

// registered: ExitListRan was registered before the package was loaded.
Ended RunPthreadExitChild(void (*child)(), bool registered = false) {
    if (pipe(g_out) != 0) _exit(3);
    pid_t pid = fork();
    if (pid == 0) {
        close(g_out[0]);
        g_reportsItsEnd = true;
        if (!registered) std::atexit(ExitListRan);
        g_main = pthread_self();
        child();
        _exit(7);  // child() ends main with pthread_exit
    }
    close(g_out[1]);
    Ended e{WaitBounded(pid), ""};
    char buf[64];
    ssize_t n;
    while ((n = read(g_out[0], buf, sizeof buf)) > 0) e.report.append(buf, static_cast<size_t>(n));
    close(g_out[0]);
    unlink(g_profile);
    return e;
}

std::string Describe(const Ended& e) {
    return (WIFSIGNALED(e.status) ? "killed by signal " + std::to_string(WTERMSIG(e.status))
                                  : "exit " + std::to_string(WEXITSTATUS(e.status))) +
           ", report '" + e.report + "'";
}

void CheckEndedAfterWork(const Ended& e, const char* what) {
    Check(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0 && e.report == "DE", what,
          Describe(e));
}

pthread_t Start(void* (*body)(void*), void* arg = nullptr) {
    pthread_t t;
    if (pthread_create(&t, nullptr, body, arg) != 0) _exit(3);
    pthread_detach(t);
    return t;
}

// The last thread never called the package.
void* PlainLast(void*) {
    AwaitMainEnded();
    // Busy without the package for a while, then done.
    for (volatile int i = 0; i < 20000000; ++i) {
    }
    Report('D');
    return nullptr;
}

void MainUsesThenPlainThread() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Start(PlainLast);
    pthread_exit(nullptr);
}

// Only a worker uses the package; main never calls it.
int g_step[2];
void* WorkerOnly(void*) {
    if (Rexx("call ZodErValue 'X', 'w'; return ZodErValue('X')") != "w") _exit(4);
    if (write(g_step[1], "s", 1) != 1) _exit(3);
    AwaitMainEnded();
    Work("worker");
    Report('D');
    return nullptr;
}

void WorkerUsesMainNever() {
    if (pipe(g_step) != 0) _exit(3);
    Start(WorkerOnly);
    char c;
    while (read(g_step[0], &c, 1) != 1) {
    }
    pthread_exit(nullptr);
}

// The worker that used the package ends while main, which never did, lives.
void* WorkerEndsFirst(void*) {
    if (Rexx("call ZodErValue 'X', 'w'; return ZodErValue('X')") != "w") _exit(4);
    return nullptr;
}

void* PlainAfterMain(void*) {
    AwaitMainEnded();
    Report('D');
    return nullptr;
}

void WorkerEndsThenMain() {
    pthread_t w;
    if (pthread_create(&w, nullptr, WorkerEndsFirst, nullptr) != 0) _exit(3);
    pthread_join(w, nullptr);
    Start(PlainAfterMain);
    pthread_exit(nullptr);
}

// Main only loads the package: no server, so nothing of the package's is
// left to keep the process.
void MainOnlyLoads() {
    if (Rexx("return 'loaded'") != "loaded") _exit(4);
    Start(PlainLast);
    pthread_exit(nullptr);
}

// The descriptor table full but for one (or full): the count cannot always
// be read, and an unreadable count decides nothing.
int g_spare = -1;
void FillDescriptors(int leaveFree) {
    std::vector<int> held;
    for (;;) {
        int fd = dup(0);
        if (fd < 0) break;
        held.push_back(fd);
    }
    for (int i = 0; i < leaveFree && !held.empty(); ++i) {
        close(held.back());
        held.pop_back();
    }
    g_spare = held.empty() ? -1 : held.back();
}

void* WorksWithFullTable(void*) {
    AwaitMainEnded();
    Work("full");
    // Now a descriptor is free, so that the end can be decided.
    if (g_spare >= 0) close(g_spare);
    Work("freed");
    Report('D');
    return nullptr;
}

void OneDescriptorFree() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Start(WorksWithFullTable);
    FillDescriptors(1);
    pthread_exit(nullptr);
}

void NoDescriptorFree() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Start(WorksWithFullTable);
    FillDescriptors(0);
    pthread_exit(nullptr);
}

// No descriptor free from before main's end to the process's end: the
// count's file was opened when the server started.
void* WorksThenEndsWithFullTable(void*) {
    AwaitMainEnded();
    Work("full");
    Report('D');
    return nullptr;
}

void NeverADescriptorFree() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Start(WorksThenEndsWithFullTable);
    FillDescriptors(0);
    pthread_exit(nullptr);
}

// A chain: each thread makes one call, starts the next and ends.
constexpr int kChain = 3000;
void* ChainLink(void* arg) {
    long i = reinterpret_cast<long>(arg);
    if (i == 0) AwaitMainEnded();
    if (Rexx("call ZodErValue 'C', " + std::to_string(i) + "; return ZodErValue('C')") !=
        std::to_string(i))
        _exit(8);
    if (i + 1 < kChain)
        Start(ChainLink, reinterpret_cast<void*>(i + 1));
    else
        Report('D');
    return nullptr;
}

void Chain() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Start(ChainLink, reinterpret_cast<void*>(0L));
    pthread_exit(nullptr);
}

// Many short threads of the host come and go after main's end (their ids
// pass by those of threads that ended), then one works last.
void* Short(void*) { return nullptr; }
void* ManyThenWork(void*) {
    AwaitMainEnded();
    for (int i = 0; i < 2000; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, Short, nullptr) != 0) _exit(3);
        pthread_join(t, nullptr);
        if (i % 100 == 0) Work("many");
    }
    Report('D');
    return nullptr;
}

void ThreadsComeAndGo() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Start(ManyThenWork);
    pthread_exit(nullptr);
}

// A thread that used the package ends while main lives, and is still on
// its way out when main ends: its host key's destructor, which runs after
// the package's, waits for main's end.
pthread_key_t g_lingerKey;
void Linger(void*) {
    if (write(g_step[1], "e", 1) != 1) _exit(3);
    AwaitMainEnded();
    for (volatile int i = 0; i < 20000000; ++i) {
    }
    Report('D');
}

void* EndsSlowly(void*) {
    pthread_setspecific(g_lingerKey, reinterpret_cast<void*>(1));
    if (Rexx("call ZodErValue 'L', 'l'; return ZodErValue('L')") != "l") _exit(4);
    return nullptr;
}

void EndingWhenMainEnds() {
    if (pipe(g_step) != 0) _exit(3);
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    if (pthread_key_create(&g_lingerKey, Linger) != 0) _exit(3);
    Start(EndsSlowly);
    char c;
    while (read(g_step[0], &c, 1) != 1) {
    }
    pthread_exit(nullptr);
}

int PthreadExitCase(void (*child)(), const char* what) {
    CheckEndedAfterWork(RunPthreadExitChild(child), what);
    return Passed();
}

// Without /proc (a mount namespace of its own): nothing can be decided, so
// the process must stay alive; the thread still finishes its work. The
// parent watches the child from its own /proc: once only main's zombie and
// the server are left, the server is seen to wake and look a few times
// (its switches count up), and the child is still there.
void* WorksWithoutProc(void*) {
    AwaitMainEnded();
    Work("noproc");
    Report('D');
    return nullptr;
}

long ChildThreads(pid_t pid, long* serverSwitches) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long n = 0;
    *serverSwitches = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        if (std::atol(e->d_name) == pid) continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                *serverSwitches = std::atol(line + 24);
        std::fclose(f);
    }
    closedir(d);
    return n;
}

int NoProc() {
    if (pipe(g_out) != 0) return 3;
    pid_t pid = fork();
    if (pid == 0) {
        close(g_out[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            umount2("/proc", MNT_DETACH) != 0)
            _exit(42);
        if (access("/proc/self/stat", F_OK) == 0) _exit(42);
        if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
        g_main = pthread_self();
        Start(WorksWithoutProc);
        pthread_exit(nullptr);
    }
    close(g_out[1]);
    char c = 0;
    ssize_t got = read(g_out[0], &c, 1);
    int status = 0;
    if (got != 1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 42) {
        std::printf("lifecycle %s: skipped (no mount namespace without /proc here)\n", g_case);
        return 0;
    }
    Check(got == 1 && c == 'D', "the thread finished its work", std::string(1, c ? c : '-'));
    long first = -1, now = -1;
    bool settled = false;
    for (int ms = 0; ms < 60000 && !settled; ++ms) {
        settled = ChildThreads(pid, &first) == 2 && first >= 0;
        if (!settled) usleep(1000);
    }
    Check(settled, "only main's zombie and the server are left", std::to_string(first));
    bool looked = false;
    for (int ms = 0; ms < 60000 && settled && !looked; ++ms) {
        looked = ChildThreads(pid, &now) == 2 && now >= first + 5;
        if (!looked) usleep(1000);
    }
    Check(looked, "the server kept looking", std::to_string(first) + " -> " + std::to_string(now));
    Check(waitpid(pid, &status, WNOHANG) == 0, "undecided, the process stays alive", "ended");
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(g_out[0]);
    return Passed();
}

// Plain regina under a storm of process-directed signals: they are the
// host's, so the package's threads never take one, and the program (whose
// HALT handler counts them) keeps every value and ends normally.
int SignalsToRegina(const char* regina, const char* program) {
    char dir[] = "signals-XXXXXX";  // in the test's working directory
    if (mkdtemp(dir) == nullptr) return 3;
    std::string stop = std::string(dir) + "/stop";
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        int out[2];
        if (pipe(out) != 0) return 3;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            if (chdir(dir) != 0) _exit(3);
            // A sanitizer build names its runtime here, for regina only.
            const char* preload = std::getenv("ZODER_TEST_PRELOAD");
            if (preload != nullptr && *preload != '\0') setenv("LD_PRELOAD", preload, 1);
            execlp(regina, regina, program, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while (text.find("ready\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        for (int i = 0; i < 1000; ++i) kill(pid, sig);
        int fd = open(stop.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd >= 0) close(fd);
        int status = WaitBounded(pid);
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        unlink(stop.c_str());
        Check(WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.find("passed") != std::string::npos,
              (std::string("1000 times ") + strsignal(sig)).c_str(),
              (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status))) +
                  ": " + text);
    }
    rmdir(dir);
    return Passed();
}

// --- exit() while threads call: the host's end joins them ---
//
// The host's own exit handler (or a static object's destructor), made
// before the package loaded, runs after the package's end and joins worker
// threads that call all along. Each worker's calls are answered, as before
// the end or as after it: a call never waits for ever, and after the first
// answer of the end every call gets one. Each round is a process of its
// own, on one CPU, on two, and on all of this one's.
constexpr int kJoinWorkers = 4;
constexpr int kJoinRounds = 20;
pthread_t g_joinWorkers[kJoinWorkers];
std::string g_joinResults[kJoinWorkers];
int g_joinReport = -1;

void* JoinWorker(void* arg) {
    long id = reinterpret_cast<long>(arg);
    g_joinResults[id] = Rexx(
        "id = " + std::to_string(id) + "; i = 0\n"
        "do forever\n"
        "  i = i + 1\n"
        "  r = ZodErValue('J.'id, i)\n"
        "  if r \\== '' & r \\== 'ERROR:' then return 'set answered' r\n"
        "  v = ZodErValue('J.'id)\n"
        "  if v == '' then leave\n"  // the end
        "  if v \\== i then return 'fetch answered' v 'for' i\n"
        "end\n"
        "do 3\n"
        "  if ZodErValue('J.'id, 'late') \\== 'ERROR:' then return 'a set after the end'\n"
        "  if ZodErValue('J.'id) \\== '' then return 'a fetch after the end'\n"
        "end\n"
        "return 'ok'");
    return nullptr;
}

void JoinTheWorkers() {
    std::string report;
    for (int i = 0; i < kJoinWorkers; ++i) {
        pthread_join(g_joinWorkers[i], nullptr);
        if (g_joinResults[i] != "ok") report += " worker " + std::to_string(i) + ": " + g_joinResults[i];
    }
    report = report.empty() ? "J" : "F" + report;
    if (write(g_joinReport, report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(3);
}

struct JoinsAtDestruction {
    bool armed = false;
    ~JoinsAtDestruction() {
        if (armed) JoinTheWorkers();
    }
};
JoinsAtDestruction g_joinsAtDestruction;  // made before main, so it is undone after the package's end

void JoinAtExit() { JoinTheWorkers(); }

// In the child: the workers call until every one has a value, then main
// ends the process with exit(); or, firstCalls, main ends it at once, while
// the workers' first calls start the server.
[[noreturn]] void ExitWhileWorkersCall(bool byDestructor, bool firstCalls) {
    if (byDestructor)
        g_joinsAtDestruction.armed = true;
    else
        std::atexit(JoinAtExit);
    if (firstCalls && Rexx("return 'loaded'") != "loaded") _exit(4);
    for (long i = 0; i < kJoinWorkers; ++i)
        if (pthread_create(&g_joinWorkers[i], nullptr, JoinWorker, reinterpret_cast<void*>(i)) != 0) _exit(3);
    if (firstCalls) std::exit(0);
    std::string all = "1";
    for (int i = 0; i < kJoinWorkers; ++i) all += " & ZodErValue('J." + std::to_string(i) + "') \\== ''";
    if (Rexx("do until " + all + "; end; return 'calling'") != "calling") _exit(4);
    std::exit(0);
}

bool PinTo(int cpus) {
    cpu_set_t have, want;
    if (sched_getaffinity(0, sizeof have, &have) != 0) return false;
    CPU_ZERO(&want);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < cpus; ++c)
        if (CPU_ISSET(c, &have)) {
            CPU_SET(c, &want);
            ++n;
        }
    return CPU_COUNT(&want) == cpus && sched_setaffinity(0, sizeof want, &want) == 0;
}

int ExitJoin(bool byDestructor, bool firstCalls = false) {
    cpu_set_t have;
    if (sched_getaffinity(0, sizeof have, &have) != 0) return 3;
    for (int cpus : {1, 2, CPU_COUNT(&have)}) {
        if (cpus > CPU_COUNT(&have)) continue;
        for (int round = 0; round < kJoinRounds; ++round) {
            int out[2];
            if (pipe(out) != 0) return 3;
            pid_t pid = fork();
            if (pid == 0) {
                close(out[0]);
                g_joinReport = out[1];
                if (!PinTo(cpus)) _exit(3);
                ExitWhileWorkersCall(byDestructor, firstCalls);
            }
            close(out[1]);
            int status = WaitBounded(pid);
            std::string report;
            char buf[256];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
            close(out[0]);
            bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && report == "J";
            Check(ok, "the end joined every worker, each answered throughout",
                  std::to_string(cpus) + " CPUs, round " + std::to_string(round) + ": " +
                      (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                           : "exit " + std::to_string(WEXITSTATUS(status))) +
                      ", report '" + report + "'");
            if (!ok) return Passed();
        }
    }
    return Passed();
}

// --- A pthread_exit host's exit handlers run as on a thread of its own ---
//
// A handler registered after the package loaded runs before the package's
// end, on the thread that ends the process: it calls the package, which
// answers, with the host's signals deliverable and a stack of the usual
// size.
void LateHandlerCalls() {
    std::string v = Rexx("return ZodErValue('X')");
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    bool hostMask = !sigismember(&mask, SIGTERM) && !sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGUSR2);
    Report(v == "x" ? 'v' : '?');
    Report(hostMask ? 'm' : '?');
    Report(stack >= (1u << 20) ? 's' : '?');
}

void MainEndsWithALateHandler() {
    // The host's mask, which the process is to end with: SIGUSR2 blocked.
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    std::atexit(LateHandlerCalls);
    Report('D');
    pthread_exit(nullptr);
}

int PthreadExitLateHandler() {
    Ended e = RunPthreadExitChild(MainEndsWithALateHandler);
    Check(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0 && e.report == "DvmsE",
          "the handler's call answered (v), with the host's mask (m) and a usual stack (s), then the package's end (E)",
          Describe(e));
    return Passed();
}

// --- A forked child counts only its own threads ---
//
// The parent's server is running when it forks; the child's main ends with
// pthread_exit, with the child's own server started.
void MainLastOfAll() {
    if (Rexx("call ZodErValue 'X', 'x'; return ZodErValue('X')") != "x") _exit(4);
    Report('D');
    pthread_exit(nullptr);
}

int ForkedPthreadExit(void (*child)(), const char* what) {
    std::atexit(ExitListRan);
    if (Rexx("call ZodErValue 'P', 'p'; return ZodErValue('P')") != "p") return 3;
    CheckEndedAfterWork(RunPthreadExitChild(child, true), what);
    return Passed();
}

// --- A fork while exit() runs ---
//
// A thread forks while main is in exit(): after the package's end, and
// while the C library drops the package's fork handlers (at the end of the
// package's library), between their prepare steps and the child's. The
// host's own fork handler, made before the package's (so that its prepare
// step runs after the package's) and for no library, holds the fork there,
// and exit() waits until it does; it holds the fork until the package
// library's end has passed: the end of a library loaded after it (so ended
// after it) says so, and waits for the fork. The child calls the package's
// functions directly (the libraries' ends have run) and is answered as
// after the end, at once.
constexpr int kExitForkRounds = 5;
int g_exitForkGo[2];        // the package's end ran: fork now
int g_exitForkHeld[2];      // the fork has run the package's prepare step
int g_exitForkUnhooked[2];  // the libraries' ends have run
int g_exitForkDone[2];      // the fork has returned in the parent
int g_exitForkReport = -1;
std::atomic<bool> g_exitForkArmed{false};
extern "C" int __register_atfork(void (*)(), void (*)(), void (*)(), void*);

void HoldTheFork() {
    if (!g_exitForkArmed.exchange(false)) return;
    if (write(g_exitForkHeld[1], "h", 1) != 1) _exit(3);
    char c;
    while (read(g_exitForkUnhooked[0], &c, 1) < 0) {
    }
}

void AfterThePackageLibrarysEnd() {
    if (write(g_exitForkUnhooked[1], "u", 1) != 1) _exit(3);
    char c;
    while (read(g_exitForkDone[0], &c, 1) < 0) {
    }
}

void AfterThePackagesEnd() {
    if (write(g_exitForkGo[1], "g", 1) != 1) _exit(3);
    char c;
    while (read(g_exitForkHeld[0], &c, 1) < 0) {
    }
}

// One of the package's functions, called as a host may: its result text.
std::string CallDirectly(const char* function, std::vector<std::string> args) {
    typedef APIRET Entry(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING);
    void* library = dlopen("libzoder.so", RTLD_NOW | RTLD_NOLOAD);
    Entry* entry = library ? reinterpret_cast<Entry*>(dlsym(library, function)) : nullptr;
    if (entry == nullptr) return "<no " + std::string(function) + ">";
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) MAKERXSTRING(argv[i], &args[i][0], args[i].size());
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = entry(function, static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result);
    if (rc != 0) return "<" + std::to_string(static_cast<long>(rc)) + ">";
    return std::string(result.strptr, result.strlength);
}

void* ForksDuringExit(void*) {
    char c;
    while (read(g_exitForkGo[0], &c, 1) < 0) {
    }
    g_exitForkArmed = true;
    pid_t pid = fork();
    if (pid == 0) {
        std::string open = CallDirectly("ZodErPrfOpen", {g_profile});
        std::string fetched = CallDirectly("ZodErValue", {"X"});
        std::string set = CallDirectly("ZodErValue", {"Y", "late"});
        std::string report = open == "" && fetched == "" && set == "ERROR:"
                                 ? "cC\n"
                                 : "cF[" + open + "|" + fetched + "|" + set + "]\n";
        if (write(g_exitForkReport, report.data(), report.size()) < 0) _exit(3);
        _exit(0);
    }
    std::string forked = "p" + std::to_string(pid) + "\n";
    if (write(g_exitForkReport, forked.data(), forked.size()) < 0) _exit(3);
    if (write(g_exitForkDone[1], "d", 1) != 1) _exit(3);
    return nullptr;
}

int ForkDuringExit() {
    // The children's children are this process's to wait for.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 3;
    for (int round = 0; round < kExitForkRounds; ++round) {
        int out[2];
        if (pipe(out) != 0) return 3;
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            g_exitForkReport = out[1];
            if (pipe(g_exitForkGo) != 0 || pipe(g_exitForkHeld) != 0 || pipe(g_exitForkUnhooked) != 0 ||
                pipe(g_exitForkDone) != 0)
                _exit(3);
            // Made for no library (null), so that no library's end drops it.
            if (__register_atfork(HoldTheFork, nullptr, nullptr, nullptr) != 0) _exit(3);
            std::atexit(AfterThePackagesEnd);
            std::string v = Rexx("call ZodErValue 'X', 'x'; return ZodErPrfOpen('" + std::string(g_profile) + "')");
            if (v != g_profile) _exit(4);
            void* probe = dlopen(FINI_PROBE, RTLD_NOW);
            auto* hook = probe ? static_cast<void (**)()>(dlsym(probe, "g_finiProbe")) : nullptr;
            if (hook == nullptr) _exit(3);
            *hook = AfterThePackageLibrarysEnd;
            pthread_t t;
            if (pthread_create(&t, nullptr, ForksDuringExit, nullptr) != 0) _exit(3);
            std::exit(0);
        }
        close(out[1]);
        int status = WaitBounded(pid);
        // Lines: "p" and the child's pid (written before the process
        // ended), "c" and the child's answer.
        std::string report;
        char buf[256];
        ssize_t n;
        auto line = [&report](char tag) {
            std::string text = "\n" + report;
            size_t at = text.find(std::string("\n") + tag);
            size_t end = at == std::string::npos ? at : text.find('\n', at + 2);
            return end == std::string::npos ? std::string() : text.substr(at + 2, end - at - 2);
        };
        while (line('p').empty() && (n = read(out[0], buf, sizeof buf)) > 0)
            report.append(buf, static_cast<size_t>(n));
        pid_t child = static_cast<pid_t>(std::atol(line('p').c_str()));
        int childStatus = child > 0 ? WaitBounded(child) : -1;
        while ((n = read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
        close(out[0]);
        unlink(g_profile);
        std::string answer = line('c');
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && child > 0 && WIFEXITED(childStatus) &&
                  WEXITSTATUS(childStatus) == 0 && answer == "C";
        Check(ok, "the child of a fork during exit() was answered as after the end",
              "round " + std::to_string(round) + ": exit " + std::to_string(WEXITSTATUS(status)) + ", child " +
                  (child <= 0 ? "none"
                   : WIFSIGNALED(childStatus) ? "killed by signal " + std::to_string(WTERMSIG(childStatus))
                                              : "exit " + std::to_string(WEXITSTATUS(childStatus))) +
                  ", report '" + answer + "'");
        if (!ok) break;
    }
    return Passed();
}

// Reads from fd into *text until it holds want (want empty: until the pipe
// ends), within 60 s in all. false: the bound passed, or the pipe ended first.
bool ReadUntil(int fd, std::string* text, const std::string& want) {
    for (int waited = 0; waited < 60000; waited += 100) {
        if (!want.empty() && text->find(want) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return want.empty();
        if (text->size() < 65536) text->append(buf, static_cast<size_t>(n));
    }
    return false;
}

std::string StatusText(int status) {
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

// The child's stdout and stderr into a pipe, SIGHUP as a program finds it
// when nobody held or ignored it.
void ChildOutput(int out[2]) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    signal(SIGHUP, SIG_DFL);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &hup, nullptr);
}

// One SIGHUP per run of a program that calls the package in a loop; it
// lands inside a package call, and the run's SIGNAL ON HALT handler calls
// the package again. Plain regina: a process per
// run. The host: runs one after another on one thread (its instance's
// handler jumps to the HALT handler, which leaves SIGHUP blocked).
constexpr int kSighupRuns = 300;

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 262144 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Where pid has the package's futex words: the library's mappings and the
// anonymous one right after them (the layer's semaphores), and a session's
// shared pages.
// Where pid has the package's code (the library's executable mapping): set
// by PackageData.
unsigned long g_packageCode[2] = {0, 0};
// Each of those mappings (their hull may cover others': Regina's, the C
// library's).
std::vector<std::pair<unsigned long, unsigned long>> g_packageData;

void PackageData(pid_t pid, unsigned long* lo, unsigned long* hi) {
    std::string maps = ReadSmallFile("/proc/" + std::to_string(pid) + "/maps");
    *lo = ~0ul;
    *hi = 0;
    bool afterLibrary = false;
    for (size_t at = 0; at < maps.size();) {
        size_t eol = maps.find('\n', at);
        std::string line = maps.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? maps.size() : eol + 1;
        char* end = nullptr;
        unsigned long from = std::strtoul(line.c_str(), &end, 16);
        unsigned long to = std::strtoul(end + 1, nullptr, 16);
        bool library = line.find("libzoder") != std::string::npos;
        bool session = line.find("memfd:zoder") != std::string::npos;
        bool anonymous = line.find('/') == std::string::npos && line.find('[') == std::string::npos;
        if (library && line.find(" r-xp ") != std::string::npos) g_packageCode[0] = from, g_packageCode[1] = to;
        if (library || session || (afterLibrary && anonymous)) {
            *lo = std::min(*lo, from);
            *hi = std::max(*hi, to);
            g_packageData.push_back({from, to});
        }
        afterLibrary = library;
    }
}

// Whether pid's first thread, stopped, is inside a package call: it runs
// the package's code, sleeps on a futex word of the package's, sends or
// waits on a socket (a session's call), or yields to a peer (neither Regina nor the C
// library yields). After the run's "ready" the package runs on that
// thread only in its calls.
bool InPackageCall(const std::string& syscallPath, unsigned long lo, unsigned long hi) {
    std::string call = ReadSmallFile(syscallPath);
    char* end = nullptr;
    long number = std::strtol(call.c_str(), &end, 10);
    if (end == call.c_str()) return false;  // "running" (not stopped yet), or gone
    if (number == -1) {  // in user code: "-1 sp pc"
        unsigned long pc = std::strtoul(std::strchr(end + 1, ' ') == nullptr ? end : std::strchr(end + 1, ' '),
                                        nullptr, 16);
        return pc >= g_packageCode[0] && pc < g_packageCode[1];
    }
    unsigned long word = number == SYS_futex ? std::strtoul(end, nullptr, 16) : 0;
    bool packageWord = false;
    for (const auto& m : g_packageData) packageWord = packageWord || (word >= m.first && word < m.second);
    return (packageWord && word >= lo && word < hi) || number == SYS_recvfrom || number == SYS_recvmsg || number == SYS_poll ||
           number == SYS_ppoll || number == SYS_sendto || number == SYS_sendmsg || number == SYS_sched_yield;
}

// Sends SIGHUP to pid (a child of this process) while its first thread is
// inside a package call, where these runs spend most of their time and
// where the package holds the signal. The child is stopped to be looked
// at, so that the thread is still where it was seen when the signal lands
// (a look at a running thread is stale by the time of the kill). A SIGHUP
// that lands between two calls runs Regina's handler (a jump out) inside
// Regina's own work, which no package can make safe. false: the thread was
// never seen there (1,000,000 looks), or the child ended.
bool SighupWhileWaiting(pid_t pid) {
    unsigned long lo, hi;
    g_packageData.clear();
    PackageData(pid, &lo, &hi);
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    for (int look = 0; look < 1000000; ++look) {
        if (kill(pid, SIGSTOP) != 0) return false;
        siginfo_t info{};
        // Until every thread of it has stopped (or it ended: left to be reaped).
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
            info.si_code != CLD_STOPPED)
            return false;
        bool inside = InPackageCall(path, lo, hi);
        if (inside) kill(pid, SIGHUP);
        kill(pid, SIGCONT);
        if (inside) return true;
    }
    return false;
}

// Confines the calling process to the first n CPUs it may use (0: as it
// was started); false when it has fewer. Only the runs are confined: the
// signals come from outside, whenever they come.
bool PinToFirst(int n) {
    cpu_set_t mine, pinned;
    if (n == 0) return true;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
    CPU_ZERO(&pinned);
    for (int cpu = 0, got = 0; cpu < CPU_SETSIZE && got < n; ++cpu)
        if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &pinned), ++got;
    return CPU_COUNT(&pinned) == n && sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

int SighupToRegina(const char* regina, const char* program, int cpus) {
    for (int run = 1; run <= kSighupRuns && g_failures == 0; ++run) {
        int out[2];
        if (pipe(out) != 0) return 3;
        std::string tag = "R" + std::to_string(run);
        pid_t pid = fork();
        if (pid == 0) {
            ChildOutput(out);
            if (!PinToFirst(cpus)) _exit(4);
            const char* preload = std::getenv("ZODER_TEST_PRELOAD");
            if (preload != nullptr && *preload != '\0') setenv("LD_PRELOAD", preload, 1);
            // A long value keeps the server busy, so that most signals land
            // while the call waits for it.
            execlp(regina, regina, program, (tag + " 100000").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        bool ready = ReadUntil(out[0], &text, "ready " + tag + "\n");
        bool sent = ready && SighupWhileWaiting(pid);
        if (ready && !sent) kill(pid, SIGKILL);
        bool ended = ReadUntil(out[0], &text, "");
        int status = WaitBounded(pid);
        close(out[0]);
        Check(sent && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                  text.find("passed " + tag + " ") != std::string::npos,
              ("run " + std::to_string(run) + " under SIGHUP").c_str(),
              StatusText(status) + (ready && !sent ? " (never seen waiting in a package call)" : "") + ": " + text);
    }
    return Passed();
}

std::string g_otherResult;
void* SighupOtherThread(void*) {
    g_otherResult = Rexx("call ZodErValue 'OTHER', 'H1'; return ZodErValue('OTHER')'/'ZodErValue('H1.V.1')");
    return nullptr;
}

// The same on one thread of an embedding host: run after run in one
// process, SIGHUP unblocked again after each, the thread's cancel state as
// before each run, and at the end another thread's calls answered.
[[noreturn]] void SighupHostChild(const char* program) {
    for (int run = 1; run <= kSighupRuns; ++run) {
        std::string tag = "H" + std::to_string(run);
        // A value long enough that the call sleeps while the server copies
        // it, short enough not to make Regina's own jumps fragile.
        std::string args = tag + " 10000";
        RXSTRING arg;
        MAKERXSTRING(arg, &args[0], args.size());
        char buffer[256];
        RXSTRING result;
        MAKERXSTRING(result, buffer, sizeof buffer);
        SHORT rc = -1;
        APIRET started = RexxStart(1, &arg, program, nullptr, nullptr, RXCOMMAND, nullptr, &rc, &result);
        if (result.strptr != nullptr && result.strptr != buffer) RexxFreeMemory(result.strptr);
        if (started != 0 || rc != 0) {
            std::printf("run %s ended with %ld/%d\n", tag.c_str(), static_cast<long>(started), rc);
            std::fflush(stdout);
            _exit(1);
        }
        int cancel = -1;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &cancel);
        if (cancel != PTHREAD_CANCEL_ENABLE) {
            std::printf("run %s left cancellation disabled\n", tag.c_str());
            std::fflush(stdout);
            _exit(1);
        }
        sigset_t hup, mask;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        sigprocmask(SIG_UNBLOCK, &hup, &mask);
        if (sigismember(&mask, SIGHUP) != 1) {
            std::printf("run %s ended with SIGHUP not blocked\n", tag.c_str());
            std::fflush(stdout);
            _exit(1);
        }
    }
    // Another thread's calls: no request is left held or half-answered.
    pthread_t other;
    pthread_create(&other, nullptr, SighupOtherThread, nullptr);
    pthread_join(other, nullptr);
    if (g_otherResult != "H1/1") {
        std::printf("another thread got [%s]\n", g_otherResult.c_str());
        std::fflush(stdout);
        _exit(1);
    }
    std::printf("all runs ended\n");
    std::fflush(stdout);
    _exit(0);
}

int SighupToHost(const char* program, int cpus) {
    int out[2];
    if (pipe(out) != 0) return 3;
    pid_t pid = fork();
    if (pid == 0) {
        ChildOutput(out);
        if (!PinToFirst(cpus)) _exit(4);
        SighupHostChild(program);
    }
    close(out[1]);
    std::string text;
    bool ok = true;
    for (int run = 1; run <= kSighupRuns && ok; ++run) {
        std::string tag = "H" + std::to_string(run);
        ok = ReadUntil(out[0], &text, "ready " + tag + "\n");
        if (ok && !SighupWhileWaiting(pid)) {
            text += "(never seen waiting in a package call)";
            kill(pid, SIGKILL);
            ok = false;
        }
        ok = ok && ReadUntil(out[0], &text, "passed " + tag + " ");
        if (ok) text.erase(0, text.find("passed " + tag + " "));  // the next run's lines stay
    }
    bool ended = ReadUntil(out[0], &text, "");
    int status = WaitBounded(pid);
    close(out[0]);
    Check(ok && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              text.find("all runs ended\n") != std::string::npos,
          "every run under SIGHUP", StatusText(status) + ": " + text.substr(0, 2000));
    return Passed();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_case = argv[1];
    std::string c = argv[1];
    if (c == "signals-regina" && argc == 4) return SignalsToRegina(argv[2], argv[3]);
    // The SIGHUP cases on the first CPUS CPUs (0: all the process may use).
    if (c == "sighup-regina" && argc == 5) return SighupToRegina(argv[2], argv[3], std::atoi(argv[4]));
    if (c == "sighup-host" && argc == 4) return SighupToHost(argv[2], std::atoi(argv[3]));
    if (argc != 2) return 2;
    if (c == "exit-starter") return ExitStarter();
    if (c == "exit-other") return ExitOther();
    if (c == "exit-fork") return ExitFork();
    if (c == "fork") return Fork();
    if (c == "pthread-exit-main-first") return PthreadExit(false);
    if (c == "pthread-exit-main-last") return PthreadExit(true);
    if (c == "pthread-exit-together") return PthreadExitTogether();
    if (c == "pthread-exit-plain-last")
        return PthreadExitCase(MainUsesThenPlainThread, "a plain thread ends last");
    if (c == "pthread-exit-worker-only")
        return PthreadExitCase(WorkerUsesMainNever, "only a worker used the package");
    if (c == "pthread-exit-worker-first")
        return PthreadExitCase(WorkerEndsThenMain, "the worker ended before main");
    if (c == "pthread-exit-load-only") return PthreadExitCase(MainOnlyLoads, "main only loaded it");
    if (c == "pthread-exit-one-descriptor")
        return PthreadExitCase(OneDescriptorFree, "one descriptor free");
    if (c == "pthread-exit-no-descriptor")
        return PthreadExitCase(NoDescriptorFree, "no descriptor free until the end");
    if (c == "pthread-exit-never-a-descriptor")
        return PthreadExitCase(NeverADescriptorFree, "no descriptor free, ever after main's end");
    if (c == "pthread-exit-chain") return PthreadExitCase(Chain, "a chain of threads");
    if (c == "pthread-exit-ids") return PthreadExitCase(ThreadsComeAndGo, "threads come and go");
    if (c == "pthread-exit-ending")
        return PthreadExitCase(EndingWhenMainEnds, "a thread still ending when main ends");
    if (c == "pthread-exit-no-proc") return NoProc();
    if (c == "exit-join-atexit") return ExitJoin(false);
    if (c == "exit-join-destructor") return ExitJoin(true);
    if (c == "exit-join-first-calls") return ExitJoin(false, true);
    if (c == "pthread-exit-late-handler") return PthreadExitLateHandler();
    if (c == "pthread-exit-forked-plain-last")
        return ForkedPthreadExit(MainUsesThenPlainThread, "a child's plain thread ends last");
    if (c == "pthread-exit-forked-main-last")
        return ForkedPthreadExit(MainLastOfAll, "a child's main ends last");
    if (c == "fork-during-exit") return ForkDuringExit();
    return 2;
}
