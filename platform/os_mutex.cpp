// Mutex semaphores on futexes: counted ownership by thread, like the
// services the package was written for. Lock word: 0 free, 1 held, 2 held
// and a thread may sleep on it (the classic three-state futex mutex), 3
// handed over by its last holder to whichever sleeper takes it next.
//
// A queue of waiters must not turn every release into a wake-up and every
// acquisition into a sleep: at most one waiter spins (bounded by time, and
// not at all while spins keep failing), and a release that finds it spinning
// leaves the sleepers asleep, since the spinner takes the lock within a
// cache-line transfer and keeps the word at 2 for them.
//
// That alone lets busy threads keep a sleeper out for tens of
// milliseconds, so waiting is bounded the way Go's mutex bounds it: a
// sleeper that has waited longer than kStarveNanos says so, and while one
// does, each release hands the lock to the sleeper the kernel wakes (the
// kernel wakes a futex's sleepers first come, first served) instead of
// freeing it. Only a thread that has slept may take a handed-over lock, so
// newcomers and the spinner queue behind the sleepers, and the starving
// thread is served after at most the sleepers ahead of it.
//
// The lock word is also what a close goes by: the close takes the lock
// itself before it frees the slot, and a requester records itself as owner
// only while it holds the word, so no grant can land on a closed slot.
#include <atomic>
#include <cstdint>

#include "platform/timing_policy.h"
#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kMutexSlots = 128;
static_assert(kMutexSlots <= os::kMaxSlots, "slot index fits the handle");
constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2, kHandedOver = 3;
// Releases in a row that may pass over sleepers for a spinner.
constexpr uint32_t kMaxPassOver = 64;
// A wait longer than this makes releases hand the lock to the sleepers.
constexpr uint64_t kStarveNanos = timing::kMutexStarveNanos;

struct alignas(64) MutexSlot {
    os::SlotHeader header;
    std::atomic<uint32_t> lock{kFree};
    std::atomic<uint32_t> waiters{0};   // threads inside a waiting request
    std::atomic<uint32_t> sleepers{0};  // of those, the ones on the sleeping path
    std::atomic<uint32_t> spinner{0};   // 1 while a waiter spins
    std::atomic<uint32_t> starving{0};  // sleepers past kStarveNanos: releases hand over
    std::atomic<TID> owner{0};
    uint32_t count = 0;                 // touched only by the owner
    std::atomic<uint32_t> passedOver{0};  // releases in a row that left sleepers to a spinner
    os::AdaptiveSpin spin;
};

MutexSlot g_mutexes[kMutexSlots];

MutexSlot* Lookup(HMTX hmtx, uint32_t* pgen) {
    uint32_t index;
    if (!os::SplitHandle(hmtx, os::kTagMutex, kMutexSlots, &index, pgen)) return nullptr;
    MutexSlot* slot = &g_mutexes[index];
    return slot->header.Holds(*pgen) ? slot : nullptr;
}

bool TryLock(MutexSlot* slot) {
    uint32_t expect = kFree;
    return slot->lock.compare_exchange_strong(expect, kHeld, std::memory_order_seq_cst,
                                              std::memory_order_relaxed);
}

// Gives the lock word up: frees it, or hands it to a sleeper while one
// starves, and wakes a sleeper when one may need it.
void Unlock(MutexSlot* slot) {
    if (slot->starving.load(std::memory_order_relaxed) != 0) {
        uint32_t expect = kContended;
        if (slot->lock.compare_exchange_strong(expect, kHandedOver, std::memory_order_seq_cst)) {
            if (os::FutexWake(&slot->lock, 1) > 0) return;  // it takes the lock when it runs
            // Nobody was asleep to take it: free it, unless a thread that
            // has slept took it meanwhile. Sleepers not yet asleep find the
            // word changed and look again.
            expect = kHandedOver;
            slot->lock.compare_exchange_strong(expect, kFree, std::memory_order_seq_cst);
            return;
        }
    }
    uint32_t old = slot->lock.exchange(kFree, std::memory_order_seq_cst);
    if (old != kContended) return;
    // A spinner takes the lock without a wake-up and keeps the word at 2,
    // so the sleepers lose nothing by staying asleep this once.
    // Read after the word is free: a spinner seen now either takes the word
    // as 2 or, giving up, sleeps on it as 2; either way a later release wakes.
    uint32_t passed = slot->passedOver.load(std::memory_order_relaxed);
    if (passed < kMaxPassOver && slot->spinner.load(std::memory_order_seq_cst) != 0) {
        slot->passedOver.store(passed + 1, std::memory_order_relaxed);
        return;
    }
    slot->passedOver.store(0, std::memory_order_relaxed);
    os::FutexWake(&slot->lock, 1);
}

// The one spinner: waits for a free word and takes it, as 2 when sleepers
// may be there so that its own release wakes one of them. On one CPU, or
// while spins keep failing (the holder is not running), it does not spin;
// nor while the lock is being handed to starving sleepers, whose word is
// never free then, and the CPU is better left to the one that was woken.
bool LockSpinning(MutexSlot* slot) {
    if (slot->starving.load(std::memory_order_relaxed) != 0) return false;
    uint32_t idle = 0;
    if (!slot->spin.ShouldSpin() ||
        !slot->spinner.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return false;
    bool handing = false;
    bool got = os::SpinUntil(
        [slot, &handing] {
            if (slot->starving.load(std::memory_order_relaxed) != 0) {
                handing = true;
                return true;
            }
            if (slot->lock.load(std::memory_order_relaxed) != kFree) return false;
            uint32_t want = slot->sleepers.load(std::memory_order_seq_cst) != 0 ? kContended : kHeld;
            uint32_t expect = kFree;
            return slot->lock.compare_exchange_strong(expect, want, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed);
        },
        os::g_spinBudgetNanos);
    slot->spinner.store(0, std::memory_order_seq_cst);
    if (handing) return false;  // says nothing about whether spinning pays
    if (got)
        slot->spin.Succeeded();
    else
        slot->spin.Failed();
    return got;
}

// Sleeps until the lock is ours or the deadline (0: none) passes; since is
// when the request began.
bool LockSleeping(MutexSlot* slot, uint64_t since, uint64_t deadline) {
    slot->sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool got = false;
    bool slept = false;  // may take a handed-over lock
    bool told = false;   // counted in starving
    for (;;) {
        uint32_t v = slot->lock.load(std::memory_order_relaxed);
        if (v == kFree || (v == kHandedOver && slept)) {
            // Taken as 2: other sleepers may be there, and our release wakes one.
            if (slot->lock.compare_exchange_weak(v, kContended, std::memory_order_seq_cst)) {
                got = true;
                break;
            }
            continue;
        }
        // From here the word says 2 while we may sleep, so the releaser knows.
        if (v == kHeld && !slot->lock.compare_exchange_weak(v, kContended, std::memory_order_seq_cst))
            continue;
        uint64_t now = os::MonotonicNanos();
        if (!told && now - since >= kStarveNanos) {
            slot->starving.fetch_add(1, std::memory_order_relaxed);
            told = true;
        }
        int64_t rel = -1;
        if (deadline != 0) {
            if (now >= deadline) break;
            rel = static_cast<int64_t>(deadline - now);
        }
        // Until it has said so, a sleeper wakes once when it starts to
        // starve: nothing else may wake it before then.
        if (!told) {
            int64_t left = static_cast<int64_t>(kStarveNanos - (now - since));
            if (rel < 0 || left < rel) rel = left;
        }
        // A lock handed to someone else is slept on as it is, without a mark:
        // its taker makes it 2.
        os::FutexWait(&slot->lock, v == kHeld ? kContended : v, rel);
        slept = true;
    }
    if (!got) OsTestAt(OSPOINT_MutexGivingUp, 0);
    slot->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (!got) {
        // Out of time; a release may have handed the lock over after it woke
        // us: take it, or nobody would.
        uint32_t expect = kHandedOver;
        got = slot->lock.compare_exchange_strong(expect, kContended, std::memory_order_seq_cst);
    }
    if (told) slot->starving.fetch_sub(1, std::memory_order_relaxed);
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
        // The waiter counts are left alone: a request with a stale handle
        // may still be backing out of them.
        slot.count = fState ? 1 : 0;
        slot.passedOver.store(0, std::memory_order_relaxed);
        slot.starving.store(0, std::memory_order_relaxed);
        slot.owner.store(fState ? OsCurrentThreadId() : 0, std::memory_order_relaxed);
        slot.lock.store(fState ? kHeld : kFree, std::memory_order_release);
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
    while (!slot->header.BeginClose(gen)) {
        if (!slot->header.Holds(gen)) return ERROR_INVALID_HANDLE;
        slot->header.Settled(gen);  // another close of it is deciding
    }
    // Owned: leave it whole and say so. Otherwise the close holds the word
    // from here, so no request can be granted it; one that waits is counted
    // before it looks at the header again, and is seen here.
    if (!TryLock(slot)) {
        slot->header.EndClose(gen, false);
        return ERROR_SEM_BUSY;
    }
    if (slot->waiters.load(std::memory_order_seq_cst) != 0) {
        Unlock(slot);
        slot->header.EndClose(gen, false);
        return ERROR_SEM_BUSY;
    }
    // The word stays held until the slot is claimed again: a late request
    // with this handle finds it taken, then the header changed.
    slot->header.EndClose(gen, true);
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout) {
    long frc;
    if (OsHookFire(OSCALL_DosRequestMutexSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    TID self = OsCurrentThreadId();
    if (slot->owner.load(std::memory_order_relaxed) == self) {
        if (slot->count == UINT32_MAX) return ERROR_TOO_MANY_SEM_REQUESTS;
        ++slot->count;
        return NO_ERROR;
    }
    if (TryLock(slot)) {
        // The slot may have been closed and claimed again since the lookup:
        // then this was the new mutex's word, and it is given back.
        if (!slot->header.Holds(gen)) {
            Unlock(slot);
            return ERROR_INVALID_HANDLE;
        }
    } else {
        if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
        uint64_t since = os::MonotonicNanos();
        uint64_t deadline = 0;
        if (ulTimeout != SEM_INDEFINITE_WAIT) deadline = since + ulTimeout * 1000000ull;
        slot->waiters.fetch_add(1, std::memory_order_seq_cst);
        if (!slot->header.Settled(gen)) {
            slot->waiters.fetch_sub(1, std::memory_order_seq_cst);
            return ERROR_INVALID_HANDLE;
        }
        bool got = LockSpinning(slot) || LockSleeping(slot, since, deadline);
        slot->waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (!got) return ERROR_TIMEOUT;
    }
    slot->owner.store(self, std::memory_order_relaxed);
    slot->count = 1;
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    long frc;
    if (OsHookFire(OSCALL_DosReleaseMutexSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    if (slot->owner.load(std::memory_order_relaxed) != OsCurrentThreadId()) return ERROR_NOT_OWNER;
    if (--slot->count > 0) return NO_ERROR;
    slot->owner.store(0, std::memory_order_relaxed);
    Unlock(slot);
    return NO_ERROR;
}

// Every slot free, unowned and unawaited (a forked child, a test).
// Generations are kept, so that no handle from before is issued again.
void OsClearMutexTable() {
    for (MutexSlot& slot : g_mutexes) {
        slot.header.word.store(slot.header.word.load(std::memory_order_relaxed) & os::kGenMask,
                               std::memory_order_relaxed);
        slot.lock.store(kFree, std::memory_order_relaxed);
        slot.waiters.store(0, std::memory_order_relaxed);
        slot.sleepers.store(0, std::memory_order_relaxed);
        slot.spinner.store(0, std::memory_order_relaxed);
        slot.starving.store(0, std::memory_order_relaxed);
        slot.owner.store(0, std::memory_order_relaxed);
        slot.count = 0;
        slot.passedOver.store(0, std::memory_order_relaxed);
        slot.spin.skip.store(0, std::memory_order_relaxed);
        slot.spin.level.store(0, std::memory_order_relaxed);
    }
}

// Threads now waiting in DosRequestMutexSem on hmtx (for tests).
ULONG OsTestMutexWaiters(HMTX hmtx) {
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    return slot ? slot->waiters.load(std::memory_order_acquire) : 0;
}

// Sleepers on hmtx past the starving limit (for tests).
ULONG OsTestMutexStarving(HMTX hmtx) {
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    return slot ? slot->starving.load(std::memory_order_relaxed) : 0;
}
