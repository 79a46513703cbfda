// Mutex semaphores on futexes: counted ownership by thread, like the
// services the package was written for. Lock word: 0 free, 1 held, 2 held
// with sleepers (the classic three-state futex mutex).
#include <atomic>
#include <cstdint>

#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kMutexSlots = 128;

struct alignas(64) MutexSlot {
    os::SlotHeader header;
    std::atomic<uint32_t> lock{0};
    std::atomic<uint32_t> waiters{0};  // threads inside a waiting request
    std::atomic<TID> owner{0};
    uint32_t count = 0;                // touched only by the owner
};

MutexSlot g_mutexes[kMutexSlots];

MutexSlot* Lookup(HMTX hmtx) {
    uint32_t index, gen;
    if (!os::SplitHandle(hmtx, os::kTagMutex, kMutexSlots, &index, &gen)) return nullptr;
    MutexSlot* slot = &g_mutexes[index];
    return slot->header.Holds(gen) ? slot : nullptr;
}

bool TryLock(MutexSlot* slot) {
    uint32_t expect = 0;
    return slot->lock.compare_exchange_strong(expect, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

// Blocks until the lock is ours or the deadline (0: none) passes.
bool LockSlow(MutexSlot* slot, uint64_t deadline) {
    if (os::SpinUntil([slot] {
            return slot->lock.load(std::memory_order_relaxed) == 0 && TryLock(slot);
        }))
        return true;
    // From here the word says 2 while we may sleep, so the releaser wakes us.
    while (slot->lock.exchange(2, std::memory_order_acquire) != 0) {
        int64_t rel = -1;
        if (deadline != 0) {
            uint64_t now = os::MonotonicNanos();
            if (now >= deadline) return false;
            rel = static_cast<int64_t>(deadline - now);
        }
        os::FutexWait(&slot->lock, 2, rel);
    }
    return true;
}

}  // namespace

APIRET DosCreateMutexSem(const char* pszName, HMTX* phmtx, ULONG flAttr, bool fState) {
    long frc;
    if (OsHookFire(OSCALL_DosCreateMutexSem, &frc)) return static_cast<APIRET>(frc);
    if (phmtx == nullptr || flAttr != 0 || (pszName != nullptr && *pszName != '\0'))
        return ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kMutexSlots; ++i) {
        uint32_t gen;
        MutexSlot& slot = g_mutexes[i];
        if (!slot.header.Claim(&gen)) continue;
        slot.lock.store(fState ? 1 : 0, std::memory_order_relaxed);
        slot.count = fState ? 1 : 0;
        slot.owner.store(fState ? OsCurrentThreadId() : 0, std::memory_order_release);
        *phmtx = os::MakeHandle(os::kTagMutex, gen, i);
        return NO_ERROR;
    }
    return ERROR_TOO_MANY_SEMAPHORES;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    long frc;
    if (OsHookFire(OSCALL_DosCloseMutexSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t index, gen;
    if (!os::SplitHandle(hmtx, os::kTagMutex, kMutexSlots, &index, &gen))
        return ERROR_INVALID_HANDLE;
    MutexSlot* slot = &g_mutexes[index];
    if (!slot->header.Holds(gen)) return ERROR_INVALID_HANDLE;
    // Owned, or a thread is waiting for it: leave it whole and say so.
    if (slot->owner.load(std::memory_order_acquire) != 0 ||
        slot->waiters.load(std::memory_order_acquire) != 0)
        return ERROR_SEM_BUSY;
    return slot->header.Release(gen) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout) {
    long frc;
    if (OsHookFire(OSCALL_DosRequestMutexSem, &frc)) return static_cast<APIRET>(frc);
    MutexSlot* slot = Lookup(hmtx);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    TID self = OsCurrentThreadId();
    if (slot->owner.load(std::memory_order_relaxed) == self) {
        if (slot->count == UINT32_MAX) return ERROR_TOO_MANY_SEM_REQUESTS;
        ++slot->count;
        return NO_ERROR;
    }
    if (!TryLock(slot)) {
        if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
        uint64_t deadline = 0;
        if (ulTimeout != SEM_INDEFINITE_WAIT)
            deadline = os::MonotonicNanos() + ulTimeout * 1000000ull;
        slot->waiters.fetch_add(1, std::memory_order_acq_rel);
        bool got = LockSlow(slot, deadline);
        slot->waiters.fetch_sub(1, std::memory_order_acq_rel);
        if (!got) return ERROR_TIMEOUT;
    }
    slot->owner.store(self, std::memory_order_relaxed);
    slot->count = 1;
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    long frc;
    if (OsHookFire(OSCALL_DosReleaseMutexSem, &frc)) return static_cast<APIRET>(frc);
    MutexSlot* slot = Lookup(hmtx);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    if (slot->owner.load(std::memory_order_relaxed) != OsCurrentThreadId()) return ERROR_NOT_OWNER;
    if (--slot->count > 0) return NO_ERROR;
    slot->owner.store(0, std::memory_order_relaxed);
    if (slot->lock.exchange(0, std::memory_order_release) == 2) os::FutexWake(&slot->lock, 1);
    return NO_ERROR;
}

void OsClearMutexTable() {
    for (MutexSlot& slot : g_mutexes) {
        slot.header.word.store(0, std::memory_order_relaxed);
        slot.lock.store(0, std::memory_order_relaxed);
        slot.waiters.store(0, std::memory_order_relaxed);
        slot.owner.store(0, std::memory_order_relaxed);
        slot.count = 0;
    }
}

// Threads now waiting in DosRequestMutexSem on hmtx (for tests).
ULONG OsTestMutexWaiters(HMTX hmtx) {
    MutexSlot* slot = Lookup(hmtx);
    return slot ? slot->waiters.load(std::memory_order_acquire) : 0;
}
