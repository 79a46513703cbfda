#include "platform/os_futex.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace os {

// Long enough to cover a hand-off round trip between two busy threads, short
// enough that an idle waiter goes to sleep at once on any human scale.
uint64_t g_spinBudgetNanos = 20000;

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t relNanos) {
    timespec rel;
    timespec* prel = nullptr;
    if (relNanos >= 0) {
        rel.tv_sec = static_cast<time_t>(relNanos / 1000000000);
        rel.tv_nsec = static_cast<long>(relNanos % 1000000000);
        prel = &rel;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, prel,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int n) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr,
            nullptr, 0);
}

int UsableCpus() {
    // 0 unknown. A benign race: every thread computes the same.
    static std::atomic<int> s_cpus{0};
    int v = s_cpus.load(std::memory_order_relaxed);
    if (v == 0) {
        cpu_set_t set;
        v = 1;
        if (sched_getaffinity(0, sizeof set, &set) == 0) v = CPU_COUNT(&set);
        if (v < 1) v = 1;
        s_cpus.store(v, std::memory_order_relaxed);
    }
    return v;
}

bool SpinAllowed() { return UsableCpus() > 1; }

uint64_t MonotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace os
