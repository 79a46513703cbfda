// Mutex semaphores on futexes: counted ownership by thread, like the
// services the package was written for. Lock word: 0 free, 1 held, 2 held
// and a thread may sleep on it (the classic three-state futex mutex).
//
// A queue of waiters must not turn every release into a wake-up and every
// acquisition into a sleep: at most one waiter spins (bounded by time), and
// a release that finds it spinning leaves the sleepers asleep, since the
// spinner takes the lock within a cache-line transfer and keeps the word at
// 2 for them. Every so often a release wakes a sleeper anyway, so that two
// busy threads cannot keep the others out for good.
#include <atomic>
#include <cstdint>

#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kMutexSlots = 128;
constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
// Releases in a row that may pass over sleepers for a spinner.
constexpr uint32_t kMaxPassOver = 64;

struct alignas(64) MutexSlot {
    os::SlotHeader header;
    std::atomic<uint32_t> lock{kFree};
    std::atomic<uint32_t> waiters{0};   // threads inside a waiting request
    std::atomic<uint32_t> sleepers{0};  // of those, the ones on the sleeping path
    std::atomic<uint32_t> spinner{0};   // 1 while a waiter spins
    std::atomic<TID> owner{0};
    uint32_t count = 0;                 // touched only by the owner
    std::atomic<uint32_t> passedOver{0};  // releases in a row that left sleepers to a spinner
};

MutexSlot g_mutexes[kMutexSlots];

MutexSlot* Lookup(HMTX hmtx) {
    uint32_t index, gen;
    if (!os::SplitHandle(hmtx, os::kTagMutex, kMutexSlots, &index, &gen)) return nullptr;
    MutexSlot* slot = &g_mutexes[index];
    return slot->header.Holds(gen) ? slot : nullptr;
}

bool TryLock(MutexSlot* slot) {
    uint32_t expect = kFree;
    return slot->lock.compare_exchange_strong(expect, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

// One spinner at most, so that on two CPUs it costs the holder and the
// server it talks to little; on one CPU it would only burn their time.
bool MaySpin() { return os::SpinAllowed(); }

// The one spinner: waits for a free word and takes it, as 2 when sleepers
// may be there so that its own release wakes one of them.
bool LockSpinning(MutexSlot* slot) {
    uint32_t idle = 0;
    if (!MaySpin() || !slot->spinner.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return false;
    bool got = os::SpinUntil([slot] {
        if (slot->lock.load(std::memory_order_relaxed) != kFree) return false;
        uint32_t want = slot->sleepers.load(std::memory_order_seq_cst) != 0 ? kContended : kHeld;
        uint32_t expect = kFree;
        return slot->lock.compare_exchange_strong(expect, want, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed);
    });
    slot->spinner.store(0, std::memory_order_seq_cst);
    return got;
}

// Sleeps until the lock is ours or the deadline (0: none) passes.
bool LockSleeping(MutexSlot* slot, uint64_t deadline) {
    slot->sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool got = true;
    // From here the word says 2 while we may sleep, so the releaser knows.
    while (slot->lock.exchange(kContended, std::memory_order_seq_cst) != kFree) {
        int64_t rel = -1;
        if (deadline != 0) {
            uint64_t now = os::MonotonicNanos();
            if (now >= deadline) {
                got = false;
                break;
            }
            rel = static_cast<int64_t>(deadline - now);
        }
        os::FutexWait(&slot->lock, kContended, rel);
    }
    slot->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return got;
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
        slot.lock.store(fState ? kHeld : kFree, std::memory_order_relaxed);
        slot.count = fState ? 1 : 0;
        slot.passedOver.store(0, std::memory_order_relaxed);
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
        bool got = LockSpinning(slot) || LockSleeping(slot, deadline);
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
    uint32_t old = slot->lock.exchange(kFree, std::memory_order_seq_cst);
    if (old != kContended) return NO_ERROR;
    // A spinner takes the lock without a wake-up and keeps the word at 2,
    // so the sleepers lose nothing by staying asleep this once.
    // Read after the word is free: a spinner seen now either takes the word
    // as 2 or, giving up, sleeps on it as 2; either way a later release wakes.
    uint32_t passed = slot->passedOver.load(std::memory_order_relaxed);
    if (passed < kMaxPassOver && slot->spinner.load(std::memory_order_seq_cst) != 0) {
        slot->passedOver.store(passed + 1, std::memory_order_relaxed);
        return NO_ERROR;
    }
    slot->passedOver.store(0, std::memory_order_relaxed);
    os::FutexWake(&slot->lock, 1);
    return NO_ERROR;
}

void OsClearMutexTable() {
    for (MutexSlot& slot : g_mutexes) {
        slot.header.word.store(0, std::memory_order_relaxed);
        slot.lock.store(kFree, std::memory_order_relaxed);
        slot.waiters.store(0, std::memory_order_relaxed);
        slot.sleepers.store(0, std::memory_order_relaxed);
        slot.spinner.store(0, std::memory_order_relaxed);
        slot.owner.store(0, std::memory_order_relaxed);
        slot.count = 0;
        slot.passedOver.store(0, std::memory_order_relaxed);
    }
}

// Threads now waiting in DosRequestMutexSem on hmtx (for tests).
ULONG OsTestMutexWaiters(HMTX hmtx) {
    MutexSlot* slot = Lookup(hmtx);
    return slot ? slot->waiters.load(std::memory_order_acquire) : 0;
}
