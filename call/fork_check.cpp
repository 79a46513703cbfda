#include "call/fork_check.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/os_futex.h"

namespace {

// The pid of the process whose fork ran the prepare steps, until its parent
// or child steps have run; 0 otherwise, kChildSteps while a child runs them
// late.
constexpr int32_t kChildSteps = -1;
std::atomic<int32_t> g_forkingPid{0};
std::atomic<void (*)()> g_childSteps{nullptr};

}  // namespace

void CallForkNoted() { g_forkingPid.store(static_cast<int32_t>(getpid()), std::memory_order_release); }

void CallForkDone() { g_forkingPid.store(0, std::memory_order_release); }

void CallForkSetChildSteps(void (*steps)()) { g_childSteps.store(steps, std::memory_order_release); }

void CallForkCheck() {
    int32_t forking = g_forkingPid.load(std::memory_order_acquire);
    if (forking == 0 || forking == static_cast<int32_t>(getpid())) return;
    // It runs: it does a bounded amount of work.
    if (forking != kChildSteps &&
        g_forkingPid.compare_exchange_strong(forking, kChildSteps, std::memory_order_acq_rel)) {
        void (*steps)() = g_childSteps.load(std::memory_order_acquire);
        if (steps != nullptr) steps();
        g_forkingPid.store(0, std::memory_order_release);
        os::FutexWake(&g_forkingPid, INT32_MAX);
        return;
    }
    while (g_forkingPid.load(std::memory_order_acquire) == kChildSteps)
        os::FutexWait(&g_forkingPid, static_cast<uint32_t>(kChildSteps));
}
