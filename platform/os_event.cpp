// Event semaphores on futexes. The whole event is one 64-bit word: its slot
// header (in use, generation) in the high half, and in the low half, the
// futex word, posted, a flag for sleepers and a post epoch that every post
// advances. So a post and a reset are each a single atomic step that also
// checks the handle, a post to a closed or reused event cannot reach the
// next one, and a post makes a system call only when a thread sleeps.
//
// A waiter is released by the posted flag or by an epoch other than the one
// it found on entry: a post followed at once by a reset still releases
// every waiter that was there, asleep or not.
//
// Slots are 16 bytes, four to a cache line: events created one after the
// other (a request event and its answer) share a line, so a hand-off moves
// one line each way instead of two. What only waiters, resets and a close
// touch (the waiters inside a wait, the epoch of the last reset, the spin
// policy) lives apart in a line per slot.
#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kEventSlots = 128;
static_assert(kEventSlots <= os::kMaxSlots, "slot index fits the handle");

// Low half: bit 0 posted, bit 1 a waiter sleeps (or is about to), the post
// epoch in bits 2..31 (taken modulo 2^30).
constexpr uint32_t kPosted = 1;
constexpr uint32_t kSleepers = 2;
constexpr uint32_t kEpochUnit = 4;
constexpr uint32_t kEpochMask = 0x3FFFFFFFu;

struct EventSlot {
    std::atomic<uint64_t> word{0};
    EventCompanion companion;  // travels with the post, in the same line
};
static_assert(sizeof(EventSlot) == 16, "four event slots to a cache line");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the event word is one atomic step");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the low half");

struct alignas(64) EventSide {
    std::atomic<uint32_t> waiters{0};     // threads inside DosWaitEventSem, past the first look
    std::atomic<uint32_t> resetEpoch{0};  // the epoch the latest reset found
    os::AdaptiveSpin spin;
};

alignas(64) EventSlot g_events[kEventSlots];
EventSide g_eventSides[kEventSlots];

uint32_t HeaderOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
uint32_t StateOf(uint64_t w) { return static_cast<uint32_t>(w); }
uint32_t EpochOf(uint64_t w) { return StateOf(w) / kEpochUnit; }
uint64_t WithState(uint64_t w, uint32_t state) { return (w & 0xFFFFFFFF00000000ull) | state; }
// Generation gen and in use; a close may be deciding.
bool Live(uint64_t w, uint32_t gen) {
    return (HeaderOf(w) & ~os::kClosing) == (os::kInUse | gen);
}
const void* FutexWord(EventSlot* slot) { return &slot->word; }  // the low half

EventSlot* Lookup(HEV hev, uint32_t* pindex, uint32_t* pgen) {
    if (!os::SplitHandle(hev, os::kTagEvent, kEventSlots, pindex, pgen)) return nullptr;
    return &g_events[*pindex];
}

// Released: posted now, or posted since the waiter found epoch e0.
bool Released(uint64_t w, uint32_t e0) {
    return (StateOf(w) & kPosted) != 0 || EpochOf(w) != e0;
}

APIRET WaitPosted(EventSlot* slot, uint32_t index, uint32_t gen, ULONG ulTimeout) {
    uint64_t w = slot->word.load(std::memory_order_acquire);
    if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
    if (StateOf(w) & kPosted) return NO_ERROR;
    if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
    const uint32_t e0 = EpochOf(w);
    EventSide& side = g_eventSides[index];
    // Counted before the slot is looked at again, and a close marks the slot
    // before it reads the count (both in one total order): either the close
    // sees us and is refused, or we see its mark and wait for its decision.
    // The slot then stays this event for the whole wait.
    side.waiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        w = slot->word.load(std::memory_order_seq_cst);
        if ((HeaderOf(w) & os::kClosing) == 0) break;
        os::YieldProcessor();
    }
    APIRET rc = NO_ERROR;
    if (!Live(w, gen)) {
        rc = ERROR_INVALID_HANDLE;
    } else if (!side.spin.Spin([&] {
                   w = slot->word.load(std::memory_order_acquire);
                   return Released(w, e0);
               })) {
        uint64_t deadline = 0;
        if (ulTimeout != SEM_INDEFINITE_WAIT)
            deadline = os::MonotonicNanos() + ulTimeout * 1000000ull;
        while (!Released(w, e0)) {
            // Announce the sleep in the word itself: a post that clears the
            // flag has seen it and wakes; one that came first changed the
            // word, and the futex will not sleep on a stale value.
            if ((StateOf(w) & kSleepers) == 0 &&
                !slot->word.compare_exchange_weak(w, w | kSleepers, std::memory_order_acquire))
                continue;
            int64_t rel = -1;
            if (deadline != 0) {
                uint64_t now = os::MonotonicNanos();
                if (now >= deadline) {
                    rc = ERROR_TIMEOUT;
                    break;
                }
                rel = static_cast<int64_t>(deadline - now);
            }
            os::FutexWait(FutexWord(slot), StateOf(w) | kSleepers, rel);
            w = slot->word.load(std::memory_order_acquire);
        }
    }
    side.waiters.fetch_sub(1, std::memory_order_seq_cst);
    return rc;
}

}  // namespace

APIRET DosCreateEventSem(const char* pszName, HEV* phev, ULONG flAttr, bool fState) {
    long frc;
    if (OsHookFire(OSCALL_DosCreateEventSem, &frc)) return static_cast<APIRET>(frc);
    if (phev == nullptr || flAttr != 0 || (pszName != nullptr && *pszName != '\0'))
        return ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kEventSlots; ++i) {
        EventSlot& slot = g_events[i];
        uint64_t w = slot.word.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t header = os::ClaimedHeader(HeaderOf(w));
            if (header == 0) break;
            uint64_t fresh = static_cast<uint64_t>(header) << 32 | (fState ? kPosted | kEpochUnit : 0);
            if (!slot.word.compare_exchange_weak(w, fresh, std::memory_order_acq_rel)) continue;
            // Nobody else has the handle yet: these need no order of their own.
            slot.companion.pointer = nullptr;
            g_eventSides[i].resetEpoch.store(0, std::memory_order_relaxed);
            *phev = os::MakeHandle(os::kTagEvent, header & os::kGenMask, i);
            return NO_ERROR;
        }
    }
    return ERROR_TOO_MANY_SEMAPHORES;
}

APIRET DosCloseEventSem(HEV hev) {
    long frc;
    if (OsHookFire(OSCALL_DosCloseEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    uint64_t w = slot->word.load(std::memory_order_relaxed);
    for (;;) {
        if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
        if (HeaderOf(w) & os::kClosing) {  // another close of it is deciding
            os::YieldProcessor();
            w = slot->word.load(std::memory_order_relaxed);
            continue;
        }
        if (slot->word.compare_exchange_weak(w, w | static_cast<uint64_t>(os::kClosing) << 32,
                                             std::memory_order_seq_cst))
            break;
    }
    // A waiter still reads this slot: leave it whole and say so.
    bool busy = g_eventSides[index].waiters.load(std::memory_order_seq_cst) != 0;
    uint64_t clear = static_cast<uint64_t>(busy ? os::kClosing : os::kClosing | os::kInUse) << 32;
    slot->word.fetch_and(~clear, std::memory_order_seq_cst);
    return busy ? ERROR_SEM_BUSY : NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
    long frc;
    if (OsHookFire(OSCALL_DosPostEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // In the hand-off the poster has just reset its own event in this line,
    // so the load and the exchange are both local.
    uint64_t old = slot->word.load(std::memory_order_relaxed);
    for (;;) {
        if (!Live(old, gen)) return ERROR_INVALID_HANDLE;
        uint32_t epoch = (EpochOf(old) + 1) & kEpochMask;
        if (slot->word.compare_exchange_weak(old, WithState(old, epoch * kEpochUnit | kPosted),
                                             std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
    }
    if (StateOf(old) & kSleepers) os::FutexWake(FutexWord(slot), INT_MAX);
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, ULONG* pulPostCt) {
    long frc;
    if (OsHookFire(OSCALL_DosResetEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // Clears the flag; a sleeper's mark and the epoch stay.
    uint64_t old = slot->word.load(std::memory_order_relaxed);
    for (;;) {
        if (!Live(old, gen)) return ERROR_INVALID_HANDLE;
        if (slot->word.compare_exchange_weak(old, old & ~static_cast<uint64_t>(kPosted),
                                             std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
    }
    // The posts since the latest reset: the epochs between that reset's and
    // ours. Resets that race each move the mark forward only, so each post
    // is counted by one of them.
    uint32_t epoch = EpochOf(old);
    std::atomic<uint32_t>& mark = g_eventSides[index].resetEpoch;
    uint32_t prior = mark.load(std::memory_order_relaxed);
    uint32_t count = 0;
    for (;;) {
        uint32_t ahead = (epoch - prior) & kEpochMask;
        if (ahead == 0 || ahead > kEpochMask / 2) break;  // a later reset has counted them
        if (mark.compare_exchange_weak(prior, epoch, std::memory_order_relaxed)) {
            count = ahead;
            break;
        }
    }
    if (pulPostCt != nullptr) *pulPostCt = count;
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
    long frc;
    if (OsHookFire(OSCALL_DosWaitEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    return WaitPosted(slot, index, gen, ulTimeout);
}

EventCompanion* OsEventCompanion(HEV hev) {
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr || !Live(slot->word.load(std::memory_order_acquire), gen)) return nullptr;
    return &slot->companion;
}

// Every slot free and nobody waiting (a forked child, a test). Generations
// are kept, so that no handle from before is issued again.
void OsClearEventTable() {
    for (uint32_t i = 0; i < kEventSlots; ++i) {
        uint64_t w = g_events[i].word.load(std::memory_order_relaxed);
        g_events[i].word.store(static_cast<uint64_t>(HeaderOf(w) & os::kGenMask) << 32,
                               std::memory_order_relaxed);
        g_eventSides[i].waiters.store(0, std::memory_order_relaxed);
        g_eventSides[i].resetEpoch.store(0, std::memory_order_relaxed);
        g_eventSides[i].spin.skip.store(0, std::memory_order_relaxed);
        g_eventSides[i].spin.level.store(0, std::memory_order_relaxed);
    }
}

// Threads now inside DosWaitEventSem on hev (tests wait for a waiter to be
// parked before acting, instead of sleeping).
ULONG OsTestEventWaiters(HEV hev) {
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr || !Live(slot->word.load(std::memory_order_acquire), gen)) return 0;
    return g_eventSides[index].waiters.load(std::memory_order_acquire);
}
