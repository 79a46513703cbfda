// Futex primitives and the bounded spin that precedes a sleep. Internal to
// the OS layer.
#pragma once

#include <atomic>
#include <cstdint>

namespace os {

// Sleeps while *word == expected, at most relNanos (negative: no limit).
// Spurious returns are possible; callers re-check.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t relNanos = -1);
// Wakes up to n sleepers on word.
void FutexWake(std::atomic<uint32_t>* word, int n);

// True when spinning can help: the process may run on two or more CPUs.
// Decided once, from the affinity mask at first use.
bool SpinAllowed();
// The number of CPUs the process may run on, decided with SpinAllowed().
int UsableCpus();

// Spins until pred() holds or the spin budget (time-bounded, a few
// microseconds) runs out; returns pred()'s last value. Never spins when
// SpinAllowed() is false.
template <typename Pred>
bool SpinUntil(Pred pred);

uint64_t MonotonicNanos();
void CpuRelax();
extern uint64_t g_spinBudgetNanos;

template <typename Pred>
bool SpinUntil(Pred pred) {
    if (pred()) return true;
    if (!SpinAllowed()) return false;
    uint64_t start = MonotonicNanos();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            CpuRelax();
            if (pred()) return true;
        }
        if (MonotonicNanos() - start > g_spinBudgetNanos) return pred();
    }
}

}  // namespace os
