#include "platform/timing_policy.h"
#include "platform/os_futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>

#include "platform/os_clock.h"
#include "platform/os_handles.h"

namespace os {

// Long enough to cover a hand-off round trip between two busy threads, short
// enough that an idle waiter goes to sleep at once on any human scale.
uint64_t g_spinBudgetNanos = timing::kLayerSpinNanos;

namespace {

// How long a wait that cannot sleep on its word pauses before it looks
// again: short against a human, long against a hot spin.
constexpr int64_t kPollNanos = timing::kFutexPollNanos;

}  // namespace

// Set once a futex call was refused (ENOSYS under a filter, say); never
// cleared. Such a refusal hits the first wait as it hits a wake, so no
// thread is left asleep in the kernel waiting for a wake that fails.
std::atomic<bool> g_futexPolling{false};

void PauseBriefly(int64_t relNanos) {
    timespec ts = {0, static_cast<long>(relNanos < 0 || relNanos > kPollNanos ? kPollNanos : relNanos)};
    Sleep(&ts, nullptr);
}

FutexCall g_futexCall = SystemFutex;
void (*g_futexPause)(int64_t) = PauseBriefly;

bool FutexPolling() { return g_futexPolling.load(std::memory_order_relaxed); }

namespace {

enum WaitEnd { kWaitWoken, kWaitEnded, kWaitRefused };

// The one futex wait: woken (or the word had changed), ended by the limit
// or a signal, or refused by the kernel.
WaitEnd WaitOn(const void* word, int op, uint32_t expected, int64_t relNanos) {
    timespec rel;
    timespec* prel = nullptr;
    if (relNanos >= 0) {
        rel = OsTimespecFromNanos(relNanos);
        prel = &rel;
    }
    if (g_futexCall(word, op, expected, prel) == 0) return kWaitWoken;  // woken, or spurious
    switch (OsSysClassify(errno)) {
    case kSysWouldBlock:  // the word had changed already
        return kWaitWoken;
    case kSysInterrupted:  // a signal
    case kSysTimedOut:     // the limit passed
        return kWaitEnded;
    default:
        // EFAULT, EINVAL, ENOSYS: the word is mapped and the call well
        // formed, so only a kernel or filter that refuses futexes gets here.
        // Returning would make the caller's loop a hot spin; pause instead.
        return kWaitRefused;
    }
}

}  // namespace

void FutexWait(const void* word, uint32_t expected, int64_t relNanos) {
    if (FutexPolling()) {
        g_futexPause(relNanos);
        return;
    }
    if (WaitOn(word, FUTEX_WAIT_PRIVATE, expected, relNanos) != kWaitRefused) return;
    g_futexPolling.store(true, std::memory_order_relaxed);
    g_futexPause(relNanos);
}

bool FutexWaitShared(const void* word, uint32_t expected, int64_t relNanos) {
    WaitEnd end = WaitOn(word, FUTEX_WAIT, expected, relNanos);
    if (end == kWaitRefused) g_futexPause(relNanos);
    return end == kWaitWoken;
}

void FutexWakeShared(const void* word, int n) { g_futexCall(word, FUTEX_WAKE, static_cast<uint32_t>(n), nullptr); }

int FutexWake(const void* word, int n) {
    if (FutexPolling()) return 0;
    long woken = g_futexCall(word, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(n), nullptr);
    if (woken >= 0) return static_cast<int>(woken);
    // A wake that fails leaves nobody asleep on the word (see g_futexPolling);
    // from then on waiters poll and find the change themselves.
    g_futexPolling.store(true, std::memory_order_relaxed);
    return 0;
}

int UsableCpus() {
    // Each thread's own: a host that pins one thread (the one that loads
    // the package, say) leaves its other threads their CPUs. 0 unknown.
    static thread_local int t_cpus = 0;
    int v = t_cpus;
    if (v == 0) {
        cpu_set_t set;
        v = 1;
        if (GetAffinity(&set) == 0) v = CPU_COUNT(&set);
        if (v < 1) v = 1;
        t_cpus = v;
    }
    return v;
}

bool SpinAllowed() { return UsableCpus() > 1; }

uint64_t MonotonicNanos() { return static_cast<uint64_t>(OsNowNanos()); }

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void YieldProcessor() { Yield(); }

}  // namespace os
