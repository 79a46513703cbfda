// Event semaphores on futexes. The whole event is one 64-bit word: its slot
// header (in use, generation) in the low half, and in the high half, the
// futex word, a flag for sleepers and a post epoch that every post advances.
// A reset only records the epoch it found, beside the waiters; the event is
// posted while its epoch differs from that record. So a post is one atomic
// add that cannot carry into the header, a reset does not write the shared
// line at all, a post and a wait check the handle against the word (a post in the same
// compare-and-swap that posts), and a post makes a system call only when a
// thread sleeps.
//
// A waiter that finds the event reset waits for the epoch to move: any post
// while it waits releases it, even one followed at once by a reset. (Epochs
// are taken modulo 2^31: a waiter that slept through exactly 2^31 posts, or
// a count of that many, would be misread.)
//
// Slots are 16 bytes, four to a cache line: events created one after the
// other (a request event and its answer) share a line, so a hand-off moves
// one line each way instead of two. What only waiters, resets and a close
// touch (the waiters inside a wait, the epoch of the last reset, the spin
// policy) lives apart in a line per slot.
#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/timing_policy.h"
#include "platform/os_clock.h"
#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kEventSlots = 128;
static_assert(kEventSlots <= os::kMaxSlots, "slot index fits the handle");

// High half: bit 0 a waiter sleeps (or is about to), the post epoch in bits
// 1..31.
constexpr uint32_t kSleepers = 1;
constexpr uint32_t kEpochUnit = 2;
constexpr uint32_t kEpochMask = 0x7FFFFFFFu;
constexpr uint64_t kStateUnit = uint64_t{1} << 32;

struct EventSlot {
    std::atomic<uint64_t> word{0};
    EventCompanion companion;  // travels with the post, in the same line
};
static_assert(sizeof(EventSlot) == 16, "four event slots to a cache line");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the event word is one atomic step");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the high half");

struct alignas(64) EventSide {
    std::atomic<uint32_t> waiters{0};     // threads inside DosWaitEventSem, past the first look
    std::atomic<uint32_t> resetEpoch{0};  // the epoch the latest reset found (or creation set)
    os::AdaptiveSpin spin;
};

alignas(64) EventSlot g_events[kEventSlots];
EventSide g_eventSides[kEventSlots];

uint32_t HeaderOf(uint64_t w) { return static_cast<uint32_t>(w); }
uint32_t StateOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
uint32_t EpochOf(uint64_t w) { return StateOf(w) / kEpochUnit; }
// Generation gen and in use; a close may be deciding.
bool Live(uint64_t w, uint32_t gen) {
    return (HeaderOf(w) & ~os::kClosing) == (os::kInUse | gen);
}
const void* FutexWord(EventSlot* slot) {  // the high half
    return reinterpret_cast<const char*>(&slot->word) + 4;
}

EventSlot* Lookup(HEV hev, uint32_t* pindex, uint32_t* pgen) {
    if (!os::SplitHandle(hev, os::kTagEvent, kEventSlots, pindex, pgen)) return nullptr;
    return &g_events[*pindex];
}

// Whether the event of generation gen is posted, from its word and its reset
// mark, read as one: the word is read again after the mark, and a slot that
// changed hands between is reported as not this event (*live false).
bool Posted(EventSlot* slot, uint32_t index, uint32_t gen, uint64_t* w, bool* live) {
    uint32_t mark = g_eventSides[index].resetEpoch.load(std::memory_order_acquire);
    uint64_t again = slot->word.load(std::memory_order_acquire);
    *live = Live(again, gen);
    if (EpochOf(again) != EpochOf(*w)) *w = again;  // posted meanwhile: the later look
    return *live && EpochOf(*w) != mark;
}
// Released: posted since the waiter found the event reset at epoch e0.
bool Released(uint64_t w, uint32_t e0) { return EpochOf(w) != e0; }

// On one CPU, where nobody spins: the poster may be runnable and about to
// post (the server with our request). Yielding to it a few times lets it
// post before we sleep, so its post wakes nobody and it is not preempted
// by us, to run again only to go to sleep (on a scheduler that lets a woken
// thread preempt its waker, one switch per exchange). Without another
// thread to run, a yield returns at once, and the wait sleeps after it.
bool YieldedUntil(EventSlot* slot, uint32_t e0, uint64_t* w) {
    if (os::SpinAllowed()) return false;
    for (int i = 0; i < timing::kEventYieldsBeforeSleep; ++i) {
        os::YieldProcessor();
        *w = slot->word.load(std::memory_order_acquire);
        if (Released(*w, e0)) return true;
    }
    return false;
}

APIRET WaitPosted(HEV hev, EventSlot* slot, uint32_t index, uint32_t gen, ULONG ulTimeout) {
    uint64_t w = slot->word.load(std::memory_order_acquire);
    if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
    bool live;
    if (Posted(slot, index, gen, &w, &live)) return NO_ERROR;
    if (!live) return ERROR_INVALID_HANDLE;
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
        OsTestAt(OSPOINT_AwaitingClose, hev);
        os::YieldProcessor();
    }
    APIRET rc = NO_ERROR;
    if (!Live(w, gen)) {
        rc = ERROR_INVALID_HANDLE;
    } else if (!side.spin.Spin([&] {
                   w = slot->word.load(std::memory_order_acquire);
                   return Released(w, e0);
               }) &&
               !YieldedUntil(slot, e0, &w)) {
        uint64_t deadline = 0;
        if (ulTimeout != SEM_INDEFINITE_WAIT)
            deadline = static_cast<uint64_t>(
                OsDeadlineAfter(static_cast<int64_t>(ulTimeout * timing::kNanosPerMilli)));
        while (!Released(w, e0)) {
            // Announce the sleep in the word itself: a post that clears the
            // flag has seen it and wakes; one that came first changed the
            // word, and the futex will not sleep on a stale value.
            if ((StateOf(w) & kSleepers) == 0 &&
                !slot->word.compare_exchange_weak(w, w | kSleepers * kStateUnit,
                                                  std::memory_order_acquire))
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
            // Posted: one epoch past the reset mark.
            uint32_t epoch = EpochOf(w);
            uint32_t state = ((epoch + (fState ? 1 : 0)) & kEpochMask) * kEpochUnit;
            uint64_t fresh = static_cast<uint64_t>(state) << 32 | header;
            if (!slot.word.compare_exchange_weak(w, fresh, std::memory_order_acq_rel)) continue;
            slot.companion.pointer = nullptr;  // nobody else has the handle yet
            // Released after the claim: whoever reads this mark then sees
            // the slot as the new event's (Posted).
            g_eventSides[i].resetEpoch.store(epoch, std::memory_order_release);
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
        if (slot->word.compare_exchange_weak(w, w | os::kClosing, std::memory_order_seq_cst))
            break;
    }
    OsTestAt(OSPOINT_EventCloseDeciding, hev);
    // A waiter still reads this slot: leave it whole and say so.
    bool busy = g_eventSides[index].waiters.load(std::memory_order_seq_cst) != 0;
    uint64_t clear = busy ? os::kClosing : os::kClosing | os::kInUse;
    uint64_t was = slot->word.fetch_and(~clear, std::memory_order_seq_cst);
    OS_STATE_CHECK(HeaderOf(was) == (os::kInUse | os::kClosing | gen));
    return busy ? ERROR_SEM_BUSY : NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
    long frc;
    if (OsHookFire(OSCALL_DosPostEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // The handle is checked in the step that posts: a close and a new event
    // in the slot since the look make the swap fail, and the post is
    // refused as if it came after the close. The epoch sits at the top of
    // the word, and its carry leaves it.
    // Asked for as to be written, so that the look and the swap take one
    // transfer of the line.
    __builtin_prefetch(&slot->word, 1, 3);
    uint64_t old = slot->word.load(std::memory_order_relaxed);
    do {
        if (!Live(old, gen)) return ERROR_INVALID_HANDLE;
    } while (!slot->word.compare_exchange_weak(old, old + kEpochUnit * kStateUnit,
                                               std::memory_order_acq_rel, std::memory_order_relaxed));
    if (StateOf(old) & kSleepers) {
        // Cleared after the add: a waiter that marks the word from now on
        // has seen the new epoch and does not sleep on it.
        slot->word.fetch_and(~(kSleepers * kStateUnit), std::memory_order_relaxed);
        os::FutexWake(FutexWord(slot), INT_MAX);
    }
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, ULONG* pulPostCt) {
    long frc;
    if (OsHookFire(OSCALL_DosResetEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    EventSlot* slot = Lookup(hev, &index, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // Only the mark moves: sleepers and the word are left alone.
    uint64_t old = slot->word.load(std::memory_order_acquire);
    if (!Live(old, gen)) return ERROR_INVALID_HANDLE;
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
    return WaitPosted(hev, slot, index, gen, ulTimeout);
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
        g_events[i].word.store(HeaderOf(w) & os::kGenMask, std::memory_order_relaxed);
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
