// The package and the environment, in a real process run in a session:
//   env_host churn CHILDREN  threads change the environment (setenv, putenv,
//                            unsetenv, the environment array growing and
//                            shrinking) while other threads make the
//                            process's first calls; then as much in each of
//                            CHILDREN forked children. No call reads the
//                            environment, every call reaches the session.
//   env_host after           ZODER_SESSION, XDG_RUNTIME_DIR and HOME changed
//                            or removed after the load, in the process and
//                            in forked children, change nothing: both use
//                            the session the load found.
//   env_host own             (no session) the process's own server: the
//                            interpreter's setup of its thread reads
//                            REGINA_OPTIONS once, at the first call; no
//                            other call of any thread reads anything.
// This program's getenv counts the calls made once the package is loaded.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/frame.h"
#include "tests/session/host_calls.h"

extern char** environ;

namespace {

std::atomic<bool> g_loaded{false};
std::atomic<int> g_readsAfterLoad{0};
// The first names read after the load.
constexpr int kNamesKept = 8;
std::atomic<const char*> g_namesRead[kNamesKept];

void CountRead(const char* name) {
    if (!g_loaded.load(std::memory_order_relaxed)) return;
    int n = g_readsAfterLoad.fetch_add(1);
    if (n < kNamesKept) g_namesRead[n].store(name);
}

char* Lookup(const char* name) {
    size_t n = std::strlen(name);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

}  // namespace

// Every getenv of the program and of the package linked into it.
extern "C" char* getenv(const char* name) noexcept {
    CountRead(name);
    return Lookup(name);
}

extern "C" char* secure_getenv(const char* name) noexcept {
    CountRead(name);
    return Lookup(name);
}

namespace {

constexpr int kChurners = 3;
constexpr int kCallers = 4;
constexpr int kNames = 600;  // new names per round: the array is made anew

std::atomic<bool> g_stop{false};
std::atomic<int> g_rounds{0};
std::atomic<int> g_failures{0};
char g_putHome[] = "HOME=/nowhere/home";
char g_putSession[] = "ZODER_SESSION=elsewhere";

void* Churner(void* arg) {
    long who = reinterpret_cast<long>(arg);
    char name[48];
    char value[48];
    while (!g_stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kNames; ++i) {
            std::snprintf(name, sizeof name, "ZODER_CHURN_%ld_%d", who, i);
            std::snprintf(value, sizeof value, "%d", i % 17);
            setenv(name, value, 1);
        }
        setenv("ZODER_SESSION", who % 2 ? "other" : "..", 1);
        setenv("XDG_RUNTIME_DIR", "/nowhere", 1);
        putenv(who % 2 ? g_putHome : g_putSession);
        unsetenv("HOME");
        for (int i = 0; i < kNames; ++i) {
            std::snprintf(name, sizeof name, "ZODER_CHURN_%ld_%d", who, i);
            unsetenv(name);
        }
        unsetenv("ZODER_SESSION");
        g_rounds.fetch_add(1);
    }
    return nullptr;
}

// The first calls of each caller, while the churners run; each value is
// of its own, so a call that went elsewhere reads back wrong.
void* Caller(void* arg) {
    std::string who = "C" + std::to_string(getpid()) + "_" + std::to_string(reinterpret_cast<long>(arg));
    while (g_rounds.load() == 0) sched_yield();  // the churners are at it (they run)
    for (int i = 0; i < 20; ++i) {
        std::string v = who + ":" + std::to_string(i);
        Call(ZodErValue, {who, v});
        if (Call(ZodErValue, {who}) != v) {
            std::printf("FAIL %s: a call read back another value (not the session's)\n", who.c_str());
            g_failures.fetch_add(1);
            break;
        }
    }
    return nullptr;
}

// Churners and callers together; the number of failures.
int ChurnRound(const char* where) {
    g_stop = false;
    g_rounds = 0;
    g_failures = 0;
    pthread_t churners[kChurners];
    pthread_t callers[kCallers];
    for (long i = 0; i < kChurners; ++i) pthread_create(&churners[i], nullptr, Churner, reinterpret_cast<void*>(i));
    for (long i = 0; i < kCallers; ++i) pthread_create(&callers[i], nullptr, Caller, reinterpret_cast<void*>(i));
    for (pthread_t& t : callers) pthread_join(t, nullptr);
    g_stop = true;
    for (pthread_t& t : churners) pthread_join(t, nullptr);
    int reads = g_readsAfterLoad.exchange(0);
    if (reads != 0) {
        std::printf("FAIL %s: the environment was read %d times after the load\n", where, reads);
        g_failures.fetch_add(1);
    }
    return g_failures.load();
}

int Churn(int children) {
    if (ModuleEntry(0, 0) != 1) return 1;
    g_loaded = true;
    int failures = ChurnRound("the process");
    // Forked with no churner running: one holding the environment's lock
    // would leave it held in the child.
    for (int c = 0; c < children; ++c) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int f = ChurnRound("a forked child");
            std::fflush(stdout);
            _exit(f == 0 ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("FAIL child %d ended with status %#x\n", c, status);
            ++failures;
        }
    }
    if (failures == 0) std::printf("env churn: all passed\n");
    return failures == 0 ? 0 : 1;
}

// The documented effect of a change after the load: none. A forked child
// starts with no shared variables of its own process's server, so a child
// that reads the parent's value reached the session, as did the parent.
int After() {
    if (ModuleEntry(0, 0) != 1) return 1;
    g_loaded = true;
    int failures = 0;
    setenv("ZODER_SESSION", "elsewhere", 1);
    setenv("XDG_RUNTIME_DIR", "/nowhere", 1);
    unsetenv("HOME");
    if (Call(ZodErValue, {"PARENT", "p"}) != "ERROR:" || Call(ZodErValue, {"PARENT"}) != "p") {
        std::printf("FAIL the parent's set after the change\n");
        ++failures;
    }
    // Unset, set to a bad name, set to another session: the same for each.
    const char* const childSessions[] = {nullptr, "..", "other"};
    for (const char* s : childSessions) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            if (s == nullptr) unsetenv("ZODER_SESSION");
            else setenv("ZODER_SESSION", s, 1);
            unsetenv("XDG_RUNTIME_DIR");
            std::string parent = Call(ZodErValue, {"PARENT"});
            bool ok = parent == "p";
            if (!ok) std::printf("FAIL child with ZODER_SESSION %s: PARENT [%s]\n", s ? s : "unset", parent.c_str());
            std::fflush(stdout);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    int reads = g_readsAfterLoad.load();
    if (reads != 0) {
        std::printf("FAIL the environment was read %d times after the load\n", reads);
        ++failures;
    }
    if (failures == 0) std::printf("env after load: all passed\n");
    return failures == 0 ? 0 : 1;
}

// A process's own variables: what the first call and later ones read.
int Own() {
    unsetenv("ZODER_SESSION");
    if (ModuleEntry(0, 0) != 1) return 1;
    g_loaded = true;
    int failures = 0;
    if (Call(ZodErValue, {"A", "1"}) != "ERROR:" || Call(ZodErValue, {"A"}) != "1") {
        std::printf("FAIL the process's own variables\n");
        ++failures;
    }
    int first = g_readsAfterLoad.load();
    const char* name = g_namesRead[0].load();
    if (first != 1 || name == nullptr || std::strcmp(name, "REGINA_OPTIONS") != 0) {
        std::printf("FAIL the first call read %d names, the first %s\n", first, name ? name : "none");
        ++failures;
    }
    g_rounds = 1;  // no churners here: the caller starts at once
    pthread_t t;
    pthread_create(&t, nullptr, Caller, reinterpret_cast<void*>(0L));
    pthread_join(t, nullptr);
    int later = g_readsAfterLoad.load() - first;
    if (later != 0 || g_failures.load() != 0) {
        const char* next = first < kNamesKept ? g_namesRead[first].load() : nullptr;
        std::printf("FAIL later calls read %d names (the first %s), %d wrong\n", later, next ? next : "-",
                    g_failures.load());
        ++failures;
    }
    if (failures == 0) std::printf("env own server: all passed\n");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "churn") == 0) return Churn(std::atoi(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "after") == 0) return After();
    if (argc == 2 && std::strcmp(argv[1], "own") == 0) return Own();
    std::fprintf(stderr, "usage: env_host churn CHILDREN | after | own\n");
    return 2;
}
