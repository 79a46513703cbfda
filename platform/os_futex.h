// Futex primitives and the bounded, adaptive spin that precedes a sleep.
// Internal to the OS layer.
#pragma once

#include <time.h>

#include "platform/os_syscall.h"

#include <atomic>
#include <cstdint>

#include "platform/timing_policy.h"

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
// The same on a word that other processes share (in a shared mapping), so
// not process-private. True when woken or the word had changed; false on
// the time limit, a signal, or a refusal (the wait was a pause instead).
// The shared calls leave FutexPolling alone: they are the sessions', and a
// refusal of them says nothing about the process's own.
bool FutexWaitShared(const void* word, uint32_t expected, int64_t relNanos);
// Wakes up to n sleepers on a shared word; a failure needs nothing more, as
// its sleepers look again at their limit.
void FutexWakeShared(const void* word, int n);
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
void YieldProcessor();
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

// Gives the CPU away until pred() holds or budgetNanos have passed,
// looking again each time it is back; returns pred()'s last value. For one
// CPU, where a spin would only keep the other side from running.
template <typename Pred>
bool YieldUntil(Pred pred, uint64_t budgetNanos) {
    uint64_t start = MonotonicNanos();
    for (;;) {
        YieldProcessor();
        if (pred()) return true;
        if (MonotonicNanos() - start > budgetNanos) return false;
    }
}

// How a waiter backs off from spinning, learnt from how its spins ended. A
// spin that had to give up and sleep means the other side was not running
// (on our CPU, preempted, or just slow): after it the next waits go
// straight to sleep, 1, 3, 7 ... up to 2^MaxLevel - 1 of them in a row
// while spins keep failing, and one that succeeds brings spinning back at
// once.
//
// Updated by the waiters without a lock: a lost update only changes one
// decision. Written only when it changes, so a pair that spins reads it
// without moving its line.
template <uint32_t MaxLevel>
struct SpinBackOff {
    std::atomic<uint32_t> skip{0};   // waits left that go straight to sleep
    std::atomic<uint32_t> level{0};  // failed spins in a row, capped

    static constexpr uint32_t kMaxLevel = MaxLevel;

    // True, one skip used up, while waits go straight to sleep.
    bool Skipping() {
        uint32_t s = skip.load(std::memory_order_relaxed);
        if (s == 0) return false;
        skip.store(s - 1, std::memory_order_relaxed);
        return true;
    }
    void Succeeded() {
        if (level.load(std::memory_order_relaxed) != 0) level.store(0, std::memory_order_relaxed);
    }
    void Failed() {
        uint32_t l = level.load(std::memory_order_relaxed);
        if (l < kMaxLevel) level.store(++l, std::memory_order_relaxed);
        skip.store((1u << l) - 1, std::memory_order_relaxed);
    }
};

// Whether a waiter on one of the layer's objects spins before it sleeps.
// Both threads on one CPU then pay a full spin once in 2^kLayerSpinMaxLevel
// waits, and a pair on two CPUs, whose spins succeed, always spins.
struct AdaptiveSpin : SpinBackOff<timing::kLayerSpinMaxLevel> {
    bool ShouldSpin() { return SpinAllowed() && g_spinBudgetNanos != 0 && !Skipping(); }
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
