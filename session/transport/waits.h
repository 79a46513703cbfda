// The two sides' waits on a session region, and their wakes.
//
// A side spins before it sleeps: on one CPU by yielding for at most
// kRegionYieldNanos; else a client spins for its answer only while the
// server runs (its beat, on the session's turn page, moves), at most
// kRegionSpinNanos, and sleeps once the beat has stood still for
// kRegionPeerStillNanos; the server, and a client without the page, spin
// at most kRegionSpinNanos too (a client copying a long request into the
// region keeps the server awake meanwhile). Neither yields to a peer that
// may not be running. After a spin that gave up, the next waits sleep at
// once (kRegionSpinMaxLevel).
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

// The server's beat, watched while spinning: Still() once it has not moved
// for kRegionPeerStillNanos (the server is not on a CPU), except while the
// server has taken our own request (word *taken == seq): a long one gives
// no beat while it runs, and a spin of kRegionSpinNanos at most then
// catches its answer. The clock is read every kLooks looks only.
struct PeerWatch {
    const std::atomic<uint32_t>* beat;
    const std::atomic<uint32_t>* taken;
    uint32_t seq;
    uint32_t seen = 0;
    uint64_t since = 0;
    unsigned looks = 0;
    static constexpr unsigned kLooks = 16;

    bool Still() {
        if (++looks % kLooks != 0) return false;
        uint32_t b = beat->load(std::memory_order_relaxed);
        uint64_t now = os::MonotonicNanos();
        if (since == 0 || b != seen || taken->load(std::memory_order_relaxed) == seq) {
            seen = b;
            since = now;
            return false;
        }
        return now - since >= timing::kRegionPeerStillNanos;
    }
};

struct RegionSpin {
    os::SpinBackOff<timing::kRegionSpinMaxLevel> backOff;
    bool session = false;  // a client's: its turns are the session's

    // peer: the server's beat to watch (its beat null: none).
    template <typename Pred>
    bool Spin(Pred pred, PeerWatch peer = PeerWatch{nullptr, nullptr, 0}) {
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
                if (peer.beat != nullptr) {
                    os::SpinUntil([&] { return pred() || peer.Still(); }, timing::kRegionSpinNanos);
                    got = pred();
                } else {
                    got = os::SpinUntil(pred, timing::kRegionSpinNanos);
                }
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
