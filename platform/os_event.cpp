// Event semaphores on futexes. The whole event is one word: posted, a flag
// for sleepers, and the post count, so that a post and a reset are each a
// single atomic step and a post makes a system call only when a thread
// sleeps. Slots are 16 bytes, four to a cache line: events created one after
// the other (a request event and its answer) share a line, so a hand-off
// moves one line each way instead of two. The count of threads inside a
// wait, which only waiters and a close touch, lives apart in a line per slot.
#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kEventSlots = 128;

// State word: bit 0 posted, bit 1 a waiter sleeps (or is about to), the
// post count in the bits above.
constexpr uint32_t kPosted = 1;
constexpr uint32_t kSleepers = 2;
constexpr uint32_t kCountUnit = 4;
constexpr uint32_t kCountMax = UINT32_MAX / kCountUnit;

struct EventSlot {
    os::SlotHeader header;
    std::atomic<uint32_t> state{0};
    EventCompanion companion;  // travels with the post, in the same line
};
static_assert(sizeof(EventSlot) == 16, "four event slots to a cache line");

struct alignas(64) WaiterCount {
    std::atomic<uint32_t> n{0};  // threads inside DosWaitEventSem, spinning or asleep
};

alignas(64) EventSlot g_events[kEventSlots];
WaiterCount g_eventWaiters[kEventSlots];

EventSlot* Lookup(HEV hev, uint32_t* pindex) {
    uint32_t index, gen;
    if (!os::SplitHandle(hev, os::kTagEvent, kEventSlots, &index, &gen)) return nullptr;
    EventSlot* slot = &g_events[index];
    *pindex = index;
    return slot->header.Holds(gen) ? slot : nullptr;
}

APIRET WaitPosted(EventSlot* slot, uint32_t index, ULONG ulTimeout) {
    if (slot->state.load(std::memory_order_acquire) & kPosted) return NO_ERROR;
    if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
    std::atomic<uint32_t>& waiters = g_eventWaiters[index].n;
    waiters.fetch_add(1, std::memory_order_acq_rel);
    APIRET rc = NO_ERROR;
    if (!os::SpinUntil([slot] { return (slot->state.load(std::memory_order_acquire) & kPosted) != 0; })) {
        uint64_t deadline = 0;
        if (ulTimeout != SEM_INDEFINITE_WAIT)
            deadline = os::MonotonicNanos() + ulTimeout * 1000000ull;
        uint32_t v = slot->state.load(std::memory_order_acquire);
        while ((v & kPosted) == 0) {
            // Announce the sleep in the word itself: a post that clears the
            // flag has seen it and wakes; one that came first changed the
            // word, and the futex will not sleep on a stale value.
            if ((v & kSleepers) == 0 &&
                !slot->state.compare_exchange_weak(v, v | kSleepers, std::memory_order_acquire))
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
            os::FutexWait(&slot->state, v | kSleepers, rel);
            v = slot->state.load(std::memory_order_acquire);
        }
    }
    waiters.fetch_sub(1, std::memory_order_acq_rel);
    return rc;
}

}  // namespace

APIRET DosCreateEventSem(const char* pszName, HEV* phev, ULONG flAttr, bool fState) {
    long frc;
    if (OsHookFire(OSCALL_DosCreateEventSem, &frc)) return static_cast<APIRET>(frc);
    if (phev == nullptr || flAttr != 0 || (pszName != nullptr && *pszName != '\0'))
        return ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kEventSlots; ++i) {
        uint32_t gen;
        if (!g_events[i].header.Claim(&gen)) continue;
        g_events[i].companion.pointer = nullptr;
        g_events[i].state.store(fState ? kPosted | kCountUnit : 0, std::memory_order_release);
        *phev = os::MakeHandle(os::kTagEvent, gen, i);
        return NO_ERROR;
    }
    return ERROR_TOO_MANY_SEMAPHORES;
}

APIRET DosCloseEventSem(HEV hev) {
    long frc;
    if (OsHookFire(OSCALL_DosCloseEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    if (!os::SplitHandle(hev, os::kTagEvent, kEventSlots, &index, &gen))
        return ERROR_INVALID_HANDLE;
    EventSlot* slot = &g_events[index];
    if (!slot->header.Holds(gen)) return ERROR_INVALID_HANDLE;
    // A waiter still reads this slot: leave it whole and say so.
    if (g_eventWaiters[index].n.load(std::memory_order_acquire) != 0) return ERROR_SEM_BUSY;
    return slot->header.Release(gen) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosPostEventSem(HEV hev) {
    long frc;
    if (OsHookFire(OSCALL_DosPostEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index;
    EventSlot* slot = Lookup(hev, &index);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // Guess the usual case, a reset event nobody sleeps on, so that the post
    // is one exchange of the line; a wrong guess loads the word for the retry.
    uint32_t old = 0;
    for (;;) {
        uint32_t count = old / kCountUnit;
        if (count < kCountMax) ++count;
        if (slot->state.compare_exchange_weak(old, count * kCountUnit | kPosted,
                                              std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
    }
    if (old & kSleepers) os::FutexWake(&slot->state, INT_MAX);
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, ULONG* pulPostCt) {
    long frc;
    if (OsHookFire(OSCALL_DosResetEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index;
    EventSlot* slot = Lookup(hev, &index);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // Clears the flag and the count; a sleeper's mark stays for the next post.
    uint32_t old = slot->state.fetch_and(kSleepers, std::memory_order_acq_rel);
    if (pulPostCt != nullptr) *pulPostCt = old / kCountUnit;
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
    long frc;
    if (OsHookFire(OSCALL_DosWaitEventSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index;
    EventSlot* slot = Lookup(hev, &index);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    return WaitPosted(slot, index, ulTimeout);
}

EventCompanion* OsEventCompanion(HEV hev) {
    uint32_t index;
    EventSlot* slot = Lookup(hev, &index);
    return slot ? &slot->companion : nullptr;
}

void OsClearEventTable() {
    for (uint32_t i = 0; i < kEventSlots; ++i) {
        g_events[i].header.word.store(0, std::memory_order_relaxed);
        g_events[i].state.store(0, std::memory_order_relaxed);
        g_eventWaiters[i].n.store(0, std::memory_order_relaxed);
    }
}

// Threads now inside DosWaitEventSem on hev (tests wait for a waiter to be
// parked before acting, instead of sleeping).
ULONG OsTestEventWaiters(HEV hev) {
    uint32_t index;
    EventSlot* slot = Lookup(hev, &index);
    return slot ? g_eventWaiters[index].n.load(std::memory_order_acquire) : 0;
}
