// Every time bound, spin length and back-off of the OS layer and the
// in-process server, in one place; the sessions' own are in session/policy.h.
// A wait that is not named here or there is not bounded.
#pragma once

#include <cstdint>

namespace timing {

constexpr uint64_t kNanosPerMilli = 1000 * 1000;
constexpr uint64_t kNanosPerSecond = 1000 * kNanosPerMilli;

// A futex wait that the kernel refused polls in pauses of this length.
constexpr int64_t kFutexPollNanos = 1 * kNanosPerMilli;
// The default spin before a sleep on an OS-layer mutex or event.
constexpr uint64_t kLayerSpinNanos = 20 * 1000;
// After a spin on a mutex or event that failed, the next 1, 3, 7 ... up to
// 2^kLayerSpinMaxLevel - 1 waits sleep at once.
constexpr uint32_t kLayerSpinMaxLevel = 8;
// On one CPU: how often the first sleeper for a mutex, which releases no
// longer call, looks by itself whether it was left free.
constexpr int64_t kMutexDozeNanos = 1 * kNanosPerMilli;
// On one CPU, where nobody spins: how often an event waiter yields to a
// runnable poster before it sleeps.
constexpr int kEventYieldsBeforeSleep = 1;

// Once a host thread that used the package has ended (main with
// pthread_exit, say), how often the idle server looks whether only the
// package's threads remain. Not looked at all before that.
constexpr uint64_t kProcessEndPollNanos = 50 * kNanosPerMilli;
// The longest a caller waits for the server's start, and a fork for a
// start under way to end. A start that has not ended by then has failed
// (a child forked while its parent's thread held the interpreter's lock
// would wait for ever); a child forked after that gets none. Counted in
// slices, each for no more than its length, so that a process stopped
// meanwhile does not fail its start. A start takes milliseconds, and under
// valgrind on a busy machine a few seconds: the bound leaves room for that.
constexpr uint64_t kServerStartNanos = 30 * kNanosPerSecond;
constexpr uint64_t kServerStartSliceNanos = 100 * kNanosPerMilli;

}  // namespace timing
