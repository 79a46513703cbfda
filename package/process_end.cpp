#include "package/process_end.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/os_services.h"
#include "platform/os_syscall.h"

namespace {

pthread_key_t g_hostKey{};
std::atomic<bool> g_keyMade{false};
thread_local bool t_noted = false;

// Main has called the package: its own end, which its key's destructor
// reports, is then the one that matters. Otherwise main's end is seen by
// no one, and the end of any host thread begins the watch.
std::atomic<bool> g_mainNoted{false};
std::atomic<bool> g_watching{false};
void (*g_wake)() = nullptr;
// The mask the process ends with: main's, or the loading thread's when
// main never called. Written before the watch can begin (by a host
// thread, whose end then begins it), read after.
sigset_t g_hostMask;
std::atomic<bool> g_ending{false};  // a thread was started to end it

bool IsMain() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void BeginWatch() {
    // Stored before the wake, which the watcher answers after reading it.
    if (!g_watching.exchange(true, std::memory_order_seq_cst) && g_wake != nullptr) g_wake();
}

void HostThreadEnded(void*) {
    if (IsMain() || !g_mainNoted.load(std::memory_order_seq_cst)) BeginWatch();
}

// The exit handlers are the host's: they run on a thread like the host's
// own, never on the package's server (whose calls they may make, and
// which serves until the exit routine's teardown).
void EndProcess(ULONG) { std::exit(0); }  // as the last thread's end would

}  // namespace

void ProcessEndInit() {
    if (!g_keyMade.load() && pthread_key_create(&g_hostKey, HostThreadEnded) == 0)
        g_keyMade.store(true, std::memory_order_release);
    os::SignalMask(SIG_BLOCK, nullptr, &g_hostMask);
    NoteHostThread();
}

void NoteHostThread() {
    if (t_noted) return;
    t_noted = true;
    if (!g_keyMade.load(std::memory_order_acquire)) return;
    pthread_setspecific(g_hostKey, reinterpret_cast<void*>(1));
    if (IsMain()) {
        os::SignalMask(SIG_BLOCK, nullptr, &g_hostMask);
        g_mainNoted.store(true, std::memory_order_seq_cst);
    }
}

void ProcessEndPrepare() { OsOpenProcessCount(); }

bool ProcessEndWatching() { return g_watching.load(std::memory_order_seq_cst); }

void ProcessEndCheck() {
    // The package's count is taken on both sides of the kernel's: when it
    // did not change in between, it is no more than what the kernel
    // counted of them, so the host's part is never undercounted.
    ULONG before, after;
    ULONG ours = OsPackageThreads(&before);
    char mainState = 0;
    long threads = 0;
    bool read = OsReadProcessCount(&mainState, &threads);
    OsPackageThreads(&after);
    if (!read || before != after) return;  // undecided: look again later
    if (mainState != 'Z') return;          // main has not ended
    // Main stays counted as a zombie until the process ends.
    long host = threads - 1 - static_cast<long>(ours);
    if (host != 0 || g_ending.exchange(true)) return;
    // A thread that cannot be had leaves the process as it is: the next
    // look tries again.
    if (OsCreateHostThread(EndProcess, 0, &g_hostMask) != NO_ERROR) g_ending.store(false);
}

void ProcessEndSetWake(void (*wake)()) { g_wake = wake; }

void ProcessEndAfterForkChild() {
    // The forking thread is the child's main; nothing watches there yet.
    g_mainNoted.store(t_noted && g_keyMade.load());
    g_watching.store(false);
    g_ending.store(false);
}
