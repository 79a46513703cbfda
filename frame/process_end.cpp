#include "platform/timing_policy.h"
#include "frame/process_end.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os_services.h"

namespace {

pthread_key_t g_hostKey{};
std::atomic<bool> g_keyMade{false};
thread_local bool t_noted = false;

// Package threads: the server and the watcher; not counted as the host's.
constexpr int kPackageThreads = 4;
std::atomic<pid_t> g_packageThreads[kPackageThreads]{};

// Host threads that are ending, or ended not long ago. Every host thread
// puts itself here before it looks whether main has ended, and main says so
// before the watcher looks here: whichever of two such threads ends last,
// the watcher waits for the other to be gone (Dekker's pattern, seq_cst).
// A thread that only checked main's state could end unseen: it finds main
// still alive, and the watcher, started by main a moment later, still finds
// it alive in its last steps and then sleeps for ever.
constexpr int kEndingMax = 64;
std::atomic<pid_t> g_ending[kEndingMax]{};
std::atomic<bool> g_mainEnded{false};
std::atomic<bool> g_watcherStarted{false};
std::atomic<uint32_t> g_wake{0};  // the watcher sleeps on it (futex word)

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The task's state letter from /proc/self/task/TID/stat; 0 when gone.
char TaskState(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* paren = std::strrchr(buf, ')');
    return paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

bool Gone(char state) { return state == 0 || state == 'Z' || state == 'X'; }

bool IsPackageThread(pid_t tid) {
    for (auto& t : g_packageThreads)
        if (t.load(std::memory_order_acquire) == tid) return true;
    return false;
}

// Host threads still alive: tasks that are neither the package's nor ended.
// -1 when the list cannot be read (then nothing is decided).
int LiveHostThreads() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (IsPackageThread(tid)) continue;
        if (!Gone(TaskState(tid))) ++n;
    }
    closedir(d);
    return n;
}

void* Watcher(void*) {
    NotePackageThread(Gettid());
    for (;;) {
        uint32_t seen = g_wake.load(std::memory_order_acquire);
        // Wait for each ending thread to be gone, then count what is left.
        for (auto& slot : g_ending) {
            pid_t tid = slot.exchange(0, std::memory_order_seq_cst);
            // The id of a thread long gone may since belong to another: to
            // the package's own (this one too), which never end, or to one
            // that lives on, hence the bound.
            if (tid == 0 || IsPackageThread(tid)) continue;
            for (int tries = 0; tries < timing::kEndingSteps && !Gone(TaskState(tid)); ++tries)
                usleep(static_cast<useconds_t>(timing::kEndingStepNanos / 1000));
        }
        if (LiveHostThreads() == 0) std::exit(0);  // as the last thread's end would
        // Sleep until another host thread ends (no wake-up otherwise).
        while (g_wake.load(std::memory_order_acquire) == seen)
            syscall(SYS_futex, &g_wake, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}

// Puts the ending thread among the ending ones. The slots of threads that
// are gone are taken again; all 64 held by threads still on their way out
// lasts only until one of them is gone.
void RecordEnding(pid_t self) {
    for (int round = 0; round < 10000; ++round) {
        for (auto& slot : g_ending) {
            pid_t none = 0;
            if (slot.compare_exchange_strong(none, self, std::memory_order_seq_cst)) return;
        }
        for (auto& slot : g_ending) {
            pid_t held = slot.load(std::memory_order_relaxed);
            if (held != 0 && Gone(TaskState(held)))
                slot.compare_exchange_strong(held, 0, std::memory_order_relaxed);
        }
        if (round != 0) usleep(100);
    }
}

void HostThreadEnded(void*) {
    pid_t self = Gettid();
    RecordEnding(self);
    if (self == getpid()) {
        g_mainEnded.store(true, std::memory_order_seq_cst);
    } else if (!g_mainEnded.load(std::memory_order_seq_cst)) {
        // While main lives the process cannot be at its last thread. (A main
        // that never used the package is known only by its state.)
        if (!Gone(TaskState(getpid()))) return;
    }
    bool idle = false;
    if (g_watcherStarted.compare_exchange_strong(idle, true)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        if (pthread_create(&t, &attr, Watcher, nullptr) != 0) g_watcherStarted.store(false);
        pthread_attr_destroy(&attr);
    }
    g_wake.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, &g_wake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void ProcessEndInit() {
    if (!g_keyMade.load() && pthread_key_create(&g_hostKey, HostThreadEnded) == 0)
        g_keyMade.store(true, std::memory_order_release);
    NoteHostThread();
}

void NoteHostThread() {
    if (t_noted) return;
    t_noted = true;
    if (g_keyMade.load(std::memory_order_acquire))
        pthread_setspecific(g_hostKey, reinterpret_cast<void*>(1));
}

void NotePackageThread(pid_t tid) {
    for (auto& t : g_packageThreads) {
        pid_t none = 0;
        if (t.compare_exchange_strong(none, tid)) return;
    }
}

void ProcessEndAfterForkChild() {
    for (auto& t : g_packageThreads) t.store(0);
    for (auto& e : g_ending) e.store(0);
    g_mainEnded.store(false);
    g_watcherStarted.store(false);
    g_wake.store(0);
}
