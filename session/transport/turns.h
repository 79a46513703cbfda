// Turns: at most as many threads of a process spin for an answer as may
// spin beside the server (CPUs - 1; none on one CPU, where every waiter
// only yields). The others wait for a turn asleep, instead of each sleeping
// for its own answer, which would cost a thread switch per call on the CPU
// the spinner needs; a turn passes to a waiter after kTurnNanos, or sooner
// when many wait, so the calls run in stretches. A wait for a turn ends
// after kTurnGiveUpNanos (kTurnRefused: sleep for the answer instead,
// which is most likely there). Give back a kTurnHeld.
//
// A client that has the session's turn page (below) takes its turns there,
// so that the limit holds for all processes of the session together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum Turn { kTurnNone, kTurnHeld, kTurnRefused };  // kTurnNone: no turns here
struct TurnPage;
struct TurnLease {
    TurnPage* page = nullptr;  // null: a turn of this process's own
    unsigned slot = 0;
    uint64_t value = 0;
};
Turn TurnTake(bool session, TurnLease* lease);
void TurnGive(const TurnLease& lease);

// The session's turns: a sealed page the server makes once and hands to
// each client that asks (kControlTurns); the server itself never maps it.
// Each turn is a slot holding its lease's end (monotonic nanoseconds; the
// low bit marks a turn handed to a waiter), so a holder that died or
// stopped loses it after kTurnLeaseNanos, and a slot that says more than
// that, or anything else a client scribbled, is at worst taken as free:
// the page only decides who spins, never whether a call runs.
constexpr size_t kTurnPageSize = 4096;
constexpr unsigned kTurnSlots = 64;
struct TurnPage {
    alignas(64) std::atomic<uint32_t> word;  // waiters' futex, bumped at each hand-over
    std::atomic<uint32_t> waiters;
    std::atomic<uint64_t> waiterSeen;  // when a waiter last looked
    std::atomic<uint64_t> stretch;     // when the present stretch began
    alignas(64) std::atomic<uint64_t> slot[kTurnSlots];
    // The server's beat: moved by the server while its loop runs, so that
    // clients spin for answers only while it is on a CPU.
    alignas(64) std::atomic<uint32_t> serverBeat;
};
static_assert(sizeof(TurnPage) <= kTurnPageSize, "the turns fit in their page");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the slots are shared between processes");
// Server: the page's descriptor, sealed; false when there is none to make.
bool TurnPageCreate(int* fd);
// Server: the page's beat mapped, the one word of it the server touches
// (it only stores there; what a client scribbles changes spins only);
// null when it cannot be mapped.
std::atomic<uint32_t>* TurnPageBeatMap(int fd);
// Client: the server's beat on the page, null before the page is here.
const std::atomic<uint32_t>* TurnPageServerBeat();
// Client: maps the page behind fd (which stays the caller's to close) and
// takes turns there from now on; false when it is not a sealed page.
bool TurnPageAdopt(int fd);
// True for one caller in a process (and in each forked child): the one
// that asks for the page.
bool TurnPageClaim();

// In a forked child: the turns held or waited for, and the page, were the
// parent's.
void TurnsAfterForkChild();
