// The sessions' own time bounds, spin lengths and back-off levels, in one
// place (the OS layer's are in platform/timing_policy.h, whose units they
// use). A session wait that is not named here is not bounded.
#pragma once

#include <cstdint>

#include "platform/timing_policy.h"

namespace timing {

// The longest any wait on a session server lasts without progress: a
// connect to a full queue, a send it does not take, an answer that does
// not come. After it the call is answered as if the variables could not
// be reached.
constexpr uint64_t kSessionWaitNanos = 10 * kNanosPerSecond;
// Between two connects to a full listen queue.
constexpr uint64_t kConnectRetryNanos = 1 * kNanosPerMilli;

// A session side spins at most this long before it sleeps (a client only
// while the server runs): longer than a wake-up takes, so a spin still
// catches the other side back from a sleep.
constexpr uint64_t kRegionSpinNanos = 50 * 1000;
// A spinning client sleeps once the server's beat stood still this long:
// the server is not on a CPU (stopped, preempted, waiting for this one).
constexpr uint64_t kRegionPeerStillNanos = 5 * 1000;
// On one CPU a session side gives the CPU away at most this long before it
// sleeps: long enough for the server and every other caller to have had it.
constexpr uint64_t kRegionYieldNanos = 1 * kNanosPerMilli;
// A session client asleep for its answer looks at its connection after
// this long without a wake, to find a server that went away.
constexpr int64_t kRegionSleepSliceNanos = 10 * kNanosPerMilli;
// Callers of a session beyond those that may spin for their answers (none
// on one CPU, where all only yield) wait for a turn;
// a turn passes to a waiting one after this long (or sooner, when so many
// wait that each would not have it within kTurnGiveUpNanos), so
// each runs its calls in stretches, one thread switch per stretch.
constexpr uint64_t kTurnNanos = 200 * 1000;
// The longest wait for a turn; past it the caller sleeps for its answer
// (by then most likely there), so no caller waits longer for the others.
constexpr uint64_t kTurnGiveUpNanos = 1 * kNanosPerMilli;
// A session turn's lease: a holder that died or stopped loses it then.
constexpr uint64_t kTurnLeaseNanos = 20 * kNanosPerMilli;
// How long a socket receive polls for a short request's answer on
// another CPU before it blocks.
constexpr uint64_t kReceivePollNanos = 50 * 1000;
// After the server ran out of descriptors or memory at accept: how long
// new connections wait, so that some can end.
constexpr uint64_t kAcceptPauseNanos = 10 * kNanosPerMilli;

// After a spin for a request or an answer that gave up, the next 1, 3, 7
// or 2^kRegionSpinMaxLevel - 1 waits sleep at once.
constexpr uint32_t kRegionSpinMaxLevel = 4;

// A session's walk over its variables (list, dump) and a load are served
// in slices of at most this much work each, so that other callers wait
// for one slice at most; each slice takes at least one variable.
constexpr uint64_t kWalkSliceNanos = 200 * 1000;
// After drops took this many variables, or sets wrote this many bytes of
// values (each may have freed the value it replaced), the session server
// gives the allocator's free memory back to the system (malloc_trim, up to
// a few ms with 10^6 variables) once its loop has served nothing for
// kGiveBackIdleNanos: not between the calls of a burst of drops.
constexpr uint64_t kGiveBackVariables = 4096;
constexpr uint64_t kGiveBackSetBytes = 32ull << 20;
constexpr uint64_t kGiveBackIdleNanos = 50 * kNanosPerMilli;
// How many variables a load sends to the server at once (each a set).
constexpr unsigned kLoadBatchEntries = 128;

// zoder-session: how long `start` waits for its server to answer a first
// request, and `stop` for a server to end (polled in steps).
constexpr uint64_t kStartReadyNanos = 2 * kSessionWaitNanos;
constexpr uint64_t kStopWaitNanos = 5 * kNanosPerSecond;
constexpr uint64_t kStopPollNanos = 10 * kNanosPerMilli;

}  // namespace timing
