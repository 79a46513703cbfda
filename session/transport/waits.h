// The two sides' waits on a session region, and their wakes.
//
// A side spins before it sleeps: on one CPU by yielding for at most
// kRegionYieldNanos, else at most kRegionSpinNanos (longer than a wake-up
// takes here, so that a side that spins still catches the other side
// coming back from a sleep), yielding after kRegionSpinAloneNanos; after a
// spin that gave up, the next waits sleep at once (kRegionSpinMaxLevel).
// One CPU is left to the rest (the other side needs one to answer on): a
// wait beyond that many spinning threads of the process sleeps at once,
// which is not counted against spinning. Spins take turns (turns.h).
#pragma once

#include <cstdint>

#include "platform/os_futex.h"
#include "session/policy.h"
#include "session/transport/region_layout.h"
#include "session/transport/turns.h"

// A spinning thread counted against the cap; false: over it, sleep.
bool RegionSpinEnter();
void RegionSpinLeave();
// In a forked child: the threads counted as spinning, and those holding
// or waiting for turns, were the parent's.
void RegionSpinAfterForkChild();

struct RegionSpin {
    os::SpinBackOff<timing::kRegionSpinMaxLevel> backOff;
    bool session = false;  // a client's: its turns are the session's

    template <typename Pred>
    bool Spin(Pred pred) {
        if (pred()) return true;
        if (backOff.Skipping()) return false;
        // Held only while spinning: a side that goes to sleep holds none,
        // and nothing in here is a cancellation point.
        TurnLease lease;
        Turn turn = TurnTake(session, &lease);
        bool got = pred();
        bool spun = false;
        if (!got && turn != kTurnRefused) {
            if (!os::SpinAllowed()) {
                spun = true;
                got = os::YieldUntil(pred, timing::kRegionYieldNanos);
            } else if (RegionSpinEnter()) {
                spun = true;
                got = os::SpinUntil(pred, timing::kRegionSpinAloneNanos) ||
                      os::YieldUntil(pred, timing::kRegionSpinNanos);
                RegionSpinLeave();
            }
        }
        if (turn == kTurnHeld) TurnGive(lease);
        if (!got && !spun) return false;  // not counted against spinning
        if (got)
            backOff.Succeeded();
        else
            backOff.Failed();
        return got;
    }
};

// Sends one wake frame, without waiting for room. 0 (also when the socket
// is full), or the errno of a connection gone.
int RegionWakeServer(int sock);
// Server: after publishing an answer, wakes the client if it sleeps on it.
void RegionWakeClient(RegionControl* ctl);

enum RegionWait { kRegionAnswered, kRegionGone, kRegionBroken, kRegionTimeout };
// Client: waits for the answer to request seq: spins under spin, then sleeps
// on the region's answer word, looking at the socket every
// kRegionSleepSliceNanos for a server gone, at most the connection's
// bound without progress. kRegionGone: the server closed the connection;
// kRegionBroken: bytes that are not a wake frame; kRegionTimeout: the
// bound passed.
RegionWait RegionAwaitAnswer(int sock, RegionControl* ctl, uint32_t seq, RegionSpin* spin);
