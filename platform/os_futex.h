// Futex primitives and the bounded, adaptive spin that precedes a sleep.
// Internal to the OS layer.
#pragma once

#include <time.h>

#include "platform/os_syscall.h"

#include <atomic>
#include <cstdint>

namespace os {

// Sleeps while the 32-bit word at word == expected, at most relNanos
// (negative: no limit). Returns on a wake, a changed word, a signal or the
// time limit alike: callers re-check their condition, so every return is
// allowed to be spurious. What it never does is return at once for ever: a
// result the kernel should not give (the call refused outright) is answered
// with a pause instead, and later waits poll in pauses (FutexPolling).
void FutexWait(const void* word, uint32_t expected, int64_t relNanos = -1);
// Wakes up to n sleepers on word; returns how many it woke (0 when polling).
int FutexWake(const void* word, int n);
// True once the kernel refused a futex call: waits then poll.
bool FutexPolling();
extern std::atomic<bool> g_futexPolling;

// The system call, replaceable by tests that must see or steer each call on
// one word: SystemFutex (platform/os_syscall_table.h) unless replaced.
// Returns what syscall() returns, the error in errno.
typedef long (*FutexCall)(const void* word, int op, uint32_t val, const timespec* rel);
extern FutexCall g_futexCall;
// The pause of a wait that cannot sleep on the word (tests count them).
extern void (*g_futexPause)(int64_t relNanos);
void PauseBriefly(int64_t relNanos);

// True when spinning can help at all: the calling thread may run on two or
// more CPUs. Whether it helps now is for AdaptiveSpin.
bool SpinAllowed();
// The number of CPUs the calling thread may run on (its affinity, read at
// its first look), decided with SpinAllowed(). Each thread's own, so that a
// host that pins one of its threads to one CPU keeps the others' spins.
int UsableCpus();

// Releases in a row that may leave a mutex to a spinner while sleepers are
// queued; the next one hands it to the first sleeper.
constexpr uint32_t kMutexMaxPassOver = 256;

uint64_t MonotonicNanos();
void CpuRelax();
extern uint64_t g_spinBudgetNanos;

// Spins until pred() holds or budgetNanos have passed; returns pred()'s last
// value.
template <typename Pred>
bool SpinUntil(Pred pred, uint64_t budgetNanos) {
    if (pred()) return true;
    uint64_t start = MonotonicNanos();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            CpuRelax();
            if (pred()) return true;
        }
        if (MonotonicNanos() - start > budgetNanos) return pred();
    }
}

// Whether a waiter on one object spins before it sleeps, learnt from how
// its spins ended. A spin that had to give up and sleep means the other
// side was not running (on our CPU, preempted, or just slow): after it the
// next waits go straight to sleep, 1, 3, 7 ... up to 255 of them in a row
// while spins keep failing, and one that succeeds brings spinning back at
// once. Both threads on one CPU then pay a full spin once in 256 waits, and
// a pair on two CPUs, whose spins succeed, always spins.
//
// Updated by the waiters without a lock: a lost update only changes one
// decision. Written only when it changes, so a pair that spins reads it
// without moving its line.
struct AdaptiveSpin {
    std::atomic<uint32_t> skip{0};   // waits left that go straight to sleep
    std::atomic<uint32_t> level{0};  // failed spins in a row, capped

    static constexpr uint32_t kMaxLevel = 8;

    bool ShouldSpin() {
        if (!SpinAllowed() || g_spinBudgetNanos == 0) return false;
        uint32_t s = skip.load(std::memory_order_relaxed);
        if (s == 0) return true;
        skip.store(s - 1, std::memory_order_relaxed);
        return false;
    }
    void Succeeded() {
        if (level.load(std::memory_order_relaxed) != 0) level.store(0, std::memory_order_relaxed);
    }
    void Failed() {
        uint32_t l = level.load(std::memory_order_relaxed);
        if (l < kMaxLevel) level.store(++l, std::memory_order_relaxed);
        skip.store((1u << l) - 1, std::memory_order_relaxed);
    }
    // Spins for pred under this policy; true when it came true while spinning.
    template <typename Pred>
    bool Spin(Pred pred) {
        if (pred()) return true;
        if (!ShouldSpin()) return false;
        bool got = SpinUntil(pred, g_spinBudgetNanos);
        if (got)
            Succeeded();
        else
            Failed();
        return got;
    }
};

}  // namespace os
