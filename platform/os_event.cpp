// Event semaphores on futexes. Each slot has its own cache line: the poster
// and the waiter of one event touch nothing another event uses.
#include <atomic>
#include <cstdint>

#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kEventSlots = 128;

struct alignas(64) EventSlot {
    os::SlotHeader header;
    std::atomic<uint32_t> posted{0};   // futex word: 1 while posted
    std::atomic<uint32_t> waiters{0};  // threads inside DosWaitEventSem
    std::atomic<uint32_t> postCount{0};
};

EventSlot g_events[kEventSlots];

EventSlot* Lookup(HEV hev) {
    uint32_t index, gen;
    if (!os::SplitHandle(hev, os::kTagEvent, kEventSlots, &index, &gen)) return nullptr;
    EventSlot* slot = &g_events[index];
    return slot->header.Holds(gen) ? slot : nullptr;
}

APIRET WaitPosted(EventSlot* slot, ULONG ulTimeout) {
    auto posted = [slot] { return slot->posted.load(std::memory_order_acquire) != 0; };
    if (posted()) return NO_ERROR;
    if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
    if (os::SpinUntil(posted)) return NO_ERROR;
    uint64_t deadline = 0;
    if (ulTimeout != SEM_INDEFINITE_WAIT) deadline = os::MonotonicNanos() + ulTimeout * 1000000ull;
    // The waiter count is raised before the last look at the flag and the
    // poster reads it after setting the flag (both seq_cst), so either the
    // waiter sees the post or the poster sees the waiter and wakes it.
    slot->waiters.fetch_add(1, std::memory_order_seq_cst);
    APIRET rc = NO_ERROR;
    while (slot->posted.load(std::memory_order_seq_cst) == 0) {
        int64_t rel = -1;
        if (deadline != 0) {
            uint64_t now = os::MonotonicNanos();
            if (now >= deadline) {
                rc = ERROR_TIMEOUT;
                break;
            }
            rel = static_cast<int64_t>(deadline - now);
        }
        os::FutexWait(&slot->posted, 0, rel);
    }
    slot->waiters.fetch_sub(1, std::memory_order_release);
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
        g_events[i].posted.store(fState ? 1 : 0, std::memory_order_release);
        g_events[i].postCount.store(fState ? 1 : 0, std::memory_order_relaxed);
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
    if (slot->waiters.load(std::memory_order_acquire) != 0) return ERROR_SEM_BUSY;
    return slot->header.Release(gen) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosPostEventSem(HEV hev) {
    long frc;
    if (OsHookFire(OSCALL_DosPostEventSem, &frc)) return static_cast<APIRET>(frc);
    EventSlot* slot = Lookup(hev);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    slot->postCount.fetch_add(1, std::memory_order_relaxed);
    slot->posted.store(1, std::memory_order_seq_cst);
    // Only a sleeper needs the system call; a spinning waiter sees the flag.
    if (slot->waiters.load(std::memory_order_seq_cst) != 0) os::FutexWake(&slot->posted, INT32_MAX);
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, ULONG* pulPostCt) {
    long frc;
    if (OsHookFire(OSCALL_DosResetEventSem, &frc)) return static_cast<APIRET>(frc);
    EventSlot* slot = Lookup(hev);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    slot->posted.store(0, std::memory_order_release);
    ULONG count = slot->postCount.exchange(0, std::memory_order_relaxed);
    if (pulPostCt != nullptr) *pulPostCt = count;
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
    long frc;
    if (OsHookFire(OSCALL_DosWaitEventSem, &frc)) return static_cast<APIRET>(frc);
    EventSlot* slot = Lookup(hev);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    return WaitPosted(slot, ulTimeout);
}

void OsClearEventTable() {
    for (EventSlot& slot : g_events) {
        slot.header.word.store(0, std::memory_order_relaxed);
        slot.posted.store(0, std::memory_order_relaxed);
        slot.waiters.store(0, std::memory_order_relaxed);
        slot.postCount.store(0, std::memory_order_relaxed);
    }
}

// Threads now inside DosWaitEventSem on hev (tests wait for a waiter to be
// parked before acting, instead of sleeping).
ULONG OsTestEventWaiters(HEV hev) {
    EventSlot* slot = Lookup(hev);
    return slot ? slot->waiters.load(std::memory_order_acquire) : 0;
}
