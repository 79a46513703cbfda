// Mutex semaphores: owned by one thread at a time, which may request one
// again while it holds it; each request is matched by a release.
//
// The whole state of a mutex is one 64-bit word: its slot header (in use,
// generation) in the low half, and in the high half a held bit, a bit for
// sleepers queued, and the number of threads inside a waiting request. So
// taking a free mutex, counting oneself as a waiter and closing are each one
// compare-and-swap that also checks the handle: a stale handle never takes,
// waits on or closes the mutex now in its slot, and a close sees every
// waiter.
//
// Waiters that do not spin sleep in a queue, first come first served, each
// on a futex word of its own. A release with sleepers queued hands the
// mutex straight to the first of them: the word stays held, that sleeper is
// its owner when it wakes, and no other thread can take it meanwhile. Such
// a release wakes exactly the thread that will own the mutex, which never
// has to sleep again for it.
//
// A waiter may spin instead of sleeping, one at a time, bounded by time and
// not at all while spins keep failing; and only while nobody sleeps queued
// and each thread inside a request and the holder have a CPU of their own
// with one to spare (for the peer the holder may be waiting on, such as the
// variable server): on two CPUs a contended mutex is never spun for. A
// release may leave the mutex free, for the spinner or for the first
// sleeper, woken to compete for it while keeping its place: a hand-over to a
// thread that must first wake would leave a busy mutex idle meanwhile, and
// cost the releaser a switch at its next request. At most kMutexMaxPassOver
// (256) releases in a row do so; the next one hands over to the first
// sleeper.
//
// A first sleeper that was called once and found the mutex taken again is
// not called again: it dozes, looking by itself every kMutexDozeNanos. A
// thread that releases and requests again then keeps the mutex on its CPU
// and runs on with the server, and the sleepers are not woken only to sleep
// again: one thread switch per kMutexMaxPassOver + 1 acquisitions rather
// than one at each. A mutex freed for good with a dozing sleeper stays idle
// until that sleeper's next look, at most kMutexDozeNanos.
//
// Fairness bound: a request that queued to sleep with n sleepers ahead of
// it gets the mutex after at most (kMutexMaxPassOver + 1) * (n + 1) - 1
// acquisitions by other threads. Requests not yet asleep (spinning, or
// beyond the 1,024 sleepers the layer queues at once, which poll) have no
// such bound.
#include <atomic>
#include <cstdint>

#include "platform/os_clock.h"
#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"
#include "platform/timing_policy.h"

namespace {

constexpr uint32_t kMutexSlots = 128;
static_assert(kMutexSlots <= os::kMaxSlots, "slot index fits the handle");

// High half of the word.
constexpr uint64_t kHeld = uint64_t{1} << 32;      // someone owns it (or it is handed to a sleeper)
constexpr uint64_t kQueued = uint64_t{1} << 33;    // sleepers are queued
constexpr uint64_t kWaiterUnit = uint64_t{1} << 34;  // one thread inside a waiting request
constexpr uint64_t kWaiterMask = ~((uint64_t{1} << 34) - 1);

// A queued sleeper's word: asleep (or about to be), the mutex handed to it,
// woken to compete for a free mutex while keeping its place, or (one CPU)
// dozing: asleep, looking again by itself, so releases do not call it.
constexpr uint32_t kAsleep = 0, kGranted = 1, kCompete = 2, kDozing = 3;

// A sleeper's place in a queue. In a fixed table rather than on the
// sleeper's stack: a release wakes the sleeper's word after letting go of
// the queue, when the sleeper may have left, and the word must still be
// memory (a wake on a reused one is spurious, which every wait allows).
struct Sleeper {
    std::atomic<uint32_t> busy{0};     // 1 while a request uses it
    std::atomic<uint32_t> granted{kAsleep};  // the futex word
    Sleeper* next = nullptr;           // under the queue lock
};
constexpr uint32_t kSleepers = 1024;
Sleeper g_sleepers[kSleepers];

struct alignas(64) MutexSlot {
    std::atomic<uint64_t> word{0};
    std::atomic<uint32_t> queueLock{0};  // 0 free, 1 held, 2 held and a thread sleeps on it
    std::atomic<uint32_t> spinner{0};    // 1 while a waiter spins
    Sleeper* head = nullptr;             // the queue, under queueLock
    Sleeper* tail = nullptr;
    uint32_t passedOver = 0;             // releases in a row that left it to a spinner, under queueLock
    std::atomic<TID> owner{0};
    uint32_t count = 0;                  // touched only by the owner
    os::AdaptiveSpin spin;
};

MutexSlot g_mutexes[kMutexSlots];

uint32_t HeaderOf(uint64_t w) { return static_cast<uint32_t>(w); }
bool Live(uint64_t w, uint32_t gen) { return HeaderOf(w) == (os::kInUse | gen); }

// The queue lock: held for a few instructions at a time; a thread that
// finds it taken sleeps on it, so a holder preempted on one CPU costs a
// switch, not a spin.
void LockQueue(MutexSlot* slot) {
    uint32_t expect = 0;
    if (slot->queueLock.compare_exchange_strong(expect, 1, std::memory_order_acquire)) return;
    while (slot->queueLock.exchange(2, std::memory_order_acquire) != 0)
        os::FutexWait(&slot->queueLock, 2);
}
void UnlockQueue(MutexSlot* slot) {
    uint32_t old = slot->queueLock.exchange(0, std::memory_order_release);
    ZODER_CHECK(old == 1 || old == 2, "a mutex queue lock released that was not held");
    if (old == 2) os::FutexWake(&slot->queueLock, 1);
}

// Takes the mutex if it is free (queued sleepers or not); the word is w.
bool TakeIfFree(MutexSlot* slot, uint64_t* w) {
    while ((*w & kHeld) == 0) {
        if (slot->word.compare_exchange_weak(*w, *w | kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            return true;
    }
    return false;
}

Sleeper* ClaimSleeper() {
    static thread_local uint32_t s_hint = 0;
    for (uint32_t i = 0; i < kSleepers; ++i) {
        Sleeper* s = &g_sleepers[(s_hint + i) % kSleepers];
        uint32_t idle = 0;
        if (s->busy.load(std::memory_order_relaxed) == 0 &&
            s->busy.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
            s_hint = (s_hint + i) % kSleepers;
            s->granted.store(kAsleep, std::memory_order_relaxed);
            s->next = nullptr;
            return s;
        }
    }
    return nullptr;
}

// Removes s from the queue (under the queue lock); clears the queued bit
// when it was the last.
void Unqueue(MutexSlot* slot, Sleeper* s) {
    Sleeper* prev = nullptr;
    for (Sleeper* p = slot->head; p != nullptr; prev = p, p = p->next) {
        if (p != s) continue;
        if (prev == nullptr)
            slot->head = p->next;
        else
            prev->next = p->next;
        if (slot->tail == p) slot->tail = prev;
        break;
    }
    if (slot->head == nullptr) slot->word.fetch_and(~kQueued, std::memory_order_relaxed);
}

// Wakes the first sleeper to compete for the free word, unless one is
// awake for it already or a spinner will take it (under the queue lock).
// Returns the sleeper to wake once the lock is let go, or null.
Sleeper* CallCompetitor(MutexSlot* slot) {
    Sleeper* first = slot->head;
    if (first == nullptr || slot->spinner.load(std::memory_order_seq_cst) != 0) return nullptr;
    uint32_t asleep = kAsleep;
    return first->granted.compare_exchange_strong(asleep, kCompete, std::memory_order_seq_cst)
               ? first
               : nullptr;
}

// Gives the mutex up: frees the word, or with sleepers queued hands it to
// the first of them. Up to kMutexMaxPassOver releases in a row free it
// instead, for a spinner or for the first sleeper called to compete (unless
// it dozes), since a hand-over to a thread that must first be woken leaves
// the mutex idle meanwhile, and on one CPU costs the releaser a switch.
void Unlock(MutexSlot* slot) {
    uint64_t w = slot->word.load(std::memory_order_relaxed);
    for (;;) {
        ZODER_CHECK((w & kHeld) != 0, "a mutex released that was not held");
        if ((w & kQueued) != 0) break;
        if (slot->word.compare_exchange_weak(w, w & ~kHeld, std::memory_order_release,
                                             std::memory_order_relaxed))
            return;
    }
    LockQueue(slot);
    Sleeper* first = slot->head;
    if (first == nullptr) {
        // The last sleeper left (out of time, or it took the word) since we
        // saw it queued: a plain release after all.
        uint64_t was = slot->word.fetch_and(~kHeld, std::memory_order_release);
        ZODER_CHECK((was & kQueued) == 0, "a mutex released plainly with sleepers still queued");
        UnlockQueue(slot);
        return;
    }
    ZODER_CHECK((slot->word.load(std::memory_order_relaxed) & kQueued) != 0,
                "a mutex with sleepers lost its queued mark");
    if (slot->passedOver < os::kMutexMaxPassOver) {
        ++slot->passedOver;
        // Freed before the competitor and the spinner are looked at: a
        // spinner seen takes the word while spinning, or when it gives up
        // and queues under the lock we hold; a competitor going back to
        // sleep looks at the word again after it says so.
        slot->word.fetch_and(~kHeld, std::memory_order_seq_cst);
        Sleeper* wake = CallCompetitor(slot);
        UnlockQueue(slot);
        if (wake != nullptr) os::FutexWake(&wake->granted, 1);
        return;
    }
    slot->passedOver = 0;
    slot->head = first->next;
    if (slot->head == nullptr) {
        slot->tail = nullptr;
        slot->word.fetch_and(~kQueued, std::memory_order_relaxed);
    }
    uint32_t was = first->granted.exchange(kGranted, std::memory_order_release);  // the owner from here
    ZODER_CHECK(was == kAsleep || was == kCompete || was == kDozing,
                "a mutex handed to a sleeper granted twice");
    UnlockQueue(slot);
    os::FutexWake(&first->granted, 1);
}

// The one spinner: waits for a free word and takes it. It does not spin
// while sleepers are queued (they come first, and the releaser's next
// request keeps it), nor while the threads inside a request and the holder
// leave no CPU to spare, nor while spins keep failing (the holder is not
// running).
bool LockSpinning(MutexSlot* slot) {
    uint64_t seen = slot->word.load(std::memory_order_relaxed);
    uint64_t inside = (seen & kWaiterMask) / kWaiterUnit;
    if ((seen & kQueued) != 0 || inside + 2 > static_cast<uint64_t>(os::UsableCpus())) return false;
    uint32_t idle = 0;
    if (!slot->spin.ShouldSpin() ||
        !slot->spinner.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return false;
    bool got = os::SpinUntil(
        [slot] {
            uint64_t w = slot->word.load(std::memory_order_relaxed);
            return TakeIfFree(slot, &w);
        },
        os::g_spinBudgetNanos);
    slot->spinner.store(0, std::memory_order_seq_cst);
    if (got)
        slot->spin.Succeeded();
    else
        slot->spin.Failed();
    return got;
}

// With every sleeper's place in use: looks in pauses.
bool LockPolling(MutexSlot* slot, uint64_t deadline) {
    for (;;) {
        uint64_t w = slot->word.load(std::memory_order_relaxed);
        if (TakeIfFree(slot, &w)) return true;
        if (deadline != 0 && os::MonotonicNanos() >= deadline) return false;
        os::PauseBriefly(-1);
    }
}

// Queues to sleep until the mutex is handed over or the deadline (0: none)
// passes.
bool LockSleeping(MutexSlot* slot, HMTX hmtx, uint64_t deadline) {
    Sleeper* me = ClaimSleeper();
    if (me == nullptr) return LockPolling(slot, deadline);
    LockQueue(slot);
    uint64_t w = slot->word.load(std::memory_order_seq_cst);
    for (;;) {
        if (TakeIfFree(slot, &w)) {  // freed meanwhile, or left to a spinner that gave up
            UnlockQueue(slot);
            me->busy.store(0, std::memory_order_release);
            return true;
        }
        if ((w & kQueued) != 0 ||
            slot->word.compare_exchange_weak(w, w | kQueued, std::memory_order_seq_cst,
                                             std::memory_order_relaxed))
            break;
    }
    uint32_t ahead = 0;
    for (Sleeper* p = slot->head; p != nullptr; p = p->next) ++ahead;
    if (slot->tail != nullptr)
        slot->tail->next = me;
    else
        slot->head = me;
    slot->tail = me;
    OsTestAt(OSPOINT_MutexQueued, hmtx, ahead);
    UnlockQueue(slot);

    bool got = false, took = false;
    for (;;) {
        uint32_t g = me->granted.load(std::memory_order_acquire);
        if (g == kGranted) {
            got = true;
            break;
        }
        if (g == kCompete) {
            uint64_t now = slot->word.load(std::memory_order_relaxed);
            if (TakeIfFree(slot, &now) || LockSpinning(slot)) {
                took = true;
                break;
            }
            // The holder runs on while we sleep: being called at each of
            // its releases would only cost a switch each time.
            uint32_t compete = kCompete;
            uint32_t back = kDozing;
            if (!me->granted.compare_exchange_strong(compete, back, std::memory_order_seq_cst))
                continue;  // handed over meanwhile
            // Back to sleep: a release that freed the word before our word
            // said so did not call us; look at the word after saying it.
            now = slot->word.load(std::memory_order_seq_cst);
            if (TakeIfFree(slot, &now)) {
                took = true;
                break;
            }
            continue;
        }
        int64_t rel = -1;
        if (deadline != 0) {
            uint64_t now = os::MonotonicNanos();
            if (now >= deadline) break;
            rel = static_cast<int64_t>(deadline - now);
        }
        if (g == kDozing) {
            if (rel < 0 || rel > timing::kMutexDozeNanos) rel = timing::kMutexDozeNanos;
            os::FutexWait(&me->granted, kDozing, rel);
            uint64_t now = slot->word.load(std::memory_order_seq_cst);
            if (me->granted.load(std::memory_order_acquire) == kDozing && TakeIfFree(slot, &now)) {
                took = true;
                break;
            }
            continue;
        }
        ZODER_CHECK(g == kAsleep, "a mutex sleeper about to sleep in no known state");
        os::FutexWait(&me->granted, kAsleep, rel);
    }
    if (took) {
        // Ours by taking the free word: nobody can hand it to us now.
        LockQueue(slot);
        ZODER_CHECK(me->granted.load(std::memory_order_relaxed) != kGranted,
                    "a mutex both taken and handed over");
        Unqueue(slot, me);
        UnlockQueue(slot);
        got = true;
    } else if (!got) {
        OsTestAt(OSPOINT_MutexGivingUp, hmtx);
        // Out of time; a release may have handed the mutex over since: then
        // it is ours, and the request succeeds after all.
        LockQueue(slot);
        got = me->granted.load(std::memory_order_acquire) == kGranted;
        Sleeper* wake = nullptr;
        if (!got) {
            Unqueue(slot, me);
            // Called to compete, or about to be: the call passes on.
            if ((slot->word.load(std::memory_order_seq_cst) & kHeld) == 0) wake = CallCompetitor(slot);
        }
        UnlockQueue(slot);
        if (wake != nullptr) os::FutexWake(&wake->granted, 1);
    }
    me->busy.store(0, std::memory_order_release);
    return got;
}

MutexSlot* Lookup(HMTX hmtx, uint32_t* pgen) {
    uint32_t index;
    if (!os::SplitHandle(hmtx, os::kTagMutex, kMutexSlots, &index, pgen)) return nullptr;
    return &g_mutexes[index];
}

}  // namespace

APIRET DosCreateMutexSem(const char* pszName, HMTX* phmtx, ULONG flAttr, bool fState) {
    long frc;
    if (OsHookFire(OSCALL_DosCreateMutexSem, &frc)) return static_cast<APIRET>(frc);
    if (phmtx == nullptr || flAttr != 0 || (pszName != nullptr && *pszName != '\0'))
        return ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kMutexSlots; ++i) {
        MutexSlot& slot = g_mutexes[i];
        uint64_t w = slot.word.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t header = os::ClaimedHeader(HeaderOf(w));
            if (header == 0) break;
            // A slot is given up only unowned, unawaited and with nobody queued.
            ZODER_CHECK((w >> 32) == 0, "a mutex slot given up while owned or awaited");
            uint64_t fresh = (fState ? kHeld : 0) | header;
            if (!slot.word.compare_exchange_weak(w, fresh, std::memory_order_acq_rel)) continue;
            // Nobody else has the handle yet.
            slot.count = fState ? 1 : 0;
            slot.owner.store(fState ? OsCurrentThreadId() : 0, std::memory_order_relaxed);
            slot.passedOver = 0;
            // Published through the word: whoever takes or queues on this
            // mutex reads the word after this, however the handle reached it.
            slot.word.fetch_or(0, std::memory_order_release);
            *phmtx = os::MakeHandle(os::kTagMutex, header & os::kGenMask, i);
            return NO_ERROR;
        }
    }
    return ERROR_TOO_MANY_SEMAPHORES;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    long frc;
    if (OsHookFire(OSCALL_DosCloseMutexSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    uint64_t w = slot->word.load(std::memory_order_relaxed);
    for (;;) {
        if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
        // Owned, handed to a sleeper, or a thread inside a request.
        if ((w >> 32) != 0) return ERROR_SEM_BUSY;
        if (slot->word.compare_exchange_weak(w, gen, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
            return NO_ERROR;
    }
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout) {
    long frc;
    if (OsHookFire(OSCALL_DosRequestMutexSem, &frc)) return static_cast<APIRET>(frc);
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    uint64_t w = slot->word.load(std::memory_order_relaxed);
    if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
    TID self = OsCurrentThreadId();
    // Ours already: we hold it, so it is still this mutex.
    if (slot->owner.load(std::memory_order_relaxed) == self) {
        if (slot->count == UINT32_MAX) return ERROR_TOO_MANY_SEM_REQUESTS;
        ++slot->count;
        return NO_ERROR;
    }
    // Free: taken in the step that checks the handle.
    for (;;) {
        if ((w & kHeld) != 0) break;
        if (slot->word.compare_exchange_weak(w, w | kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            slot->owner.store(self, std::memory_order_relaxed);
            slot->count = 1;
            return NO_ERROR;
        }
        if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
    }
    if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
    uint64_t deadline = 0;
    if (ulTimeout != SEM_INDEFINITE_WAIT)
        deadline = static_cast<uint64_t>(
            OsDeadlineAfter(static_cast<int64_t>(ulTimeout * timing::kNanosPerMilli)));
    // Counted as a waiter in the step that checks the handle: from here the
    // slot cannot be closed under us.
    for (;;) {
        if (!Live(w, gen)) return ERROR_INVALID_HANDLE;
        if (slot->word.compare_exchange_weak(w, w + kWaiterUnit, std::memory_order_seq_cst,
                                             std::memory_order_relaxed))
            break;
    }
    bool got = LockSpinning(slot) || LockSleeping(slot, hmtx, deadline);
    uint64_t old = slot->word.fetch_sub(kWaiterUnit, std::memory_order_seq_cst);
    ZODER_CHECK((old & kWaiterMask) != 0 && Live(old, gen),
                "a mutex waiter uncounted that was not counted");
    if (!got) return ERROR_TIMEOUT;
    ZODER_CHECK((old & kHeld) != 0, "a mutex granted that is not held");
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
    if (!Live(slot->word.load(std::memory_order_relaxed), gen)) return ERROR_INVALID_HANDLE;
    if (slot->owner.load(std::memory_order_relaxed) != OsCurrentThreadId()) return ERROR_NOT_OWNER;
    ZODER_CHECK(slot->count > 0, "a mutex owned with no count");
    if (--slot->count > 0) return NO_ERROR;
    slot->owner.store(0, std::memory_order_relaxed);
    Unlock(slot);
    return NO_ERROR;
}

// Every slot free, unowned and unawaited (a forked child, a test).
// Generations are kept, so that no handle from before is issued again.
static void OsClearMutexTable() {
    for (MutexSlot& slot : g_mutexes) {
        slot.word.store(HeaderOf(slot.word.load(std::memory_order_relaxed)) & os::kGenMask,
                        std::memory_order_relaxed);
        slot.queueLock.store(0, std::memory_order_relaxed);
        slot.spinner.store(0, std::memory_order_relaxed);
        slot.head = slot.tail = nullptr;
        slot.passedOver = 0;
        slot.owner.store(0, std::memory_order_relaxed);
        slot.count = 0;
        slot.spin.skip.store(0, std::memory_order_relaxed);
        slot.spin.level.store(0, std::memory_order_relaxed);
    }
    for (Sleeper& s : g_sleepers) {
        s.busy.store(0, std::memory_order_relaxed);
        s.granted.store(0, std::memory_order_relaxed);
        s.next = nullptr;
    }
}

// Threads now waiting in DosRequestMutexSem on hmtx (for tests).
ULONG OsTestMutexWaiters(HMTX hmtx) {
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    if (slot == nullptr) return 0;
    uint64_t w = slot->word.load(std::memory_order_acquire);
    return Live(w, gen) ? static_cast<ULONG>((w & kWaiterMask) / kWaiterUnit) : 0;
}

// Sleepers queued on hmtx (for tests).
ULONG OsTestMutexQueued(HMTX hmtx) {
    uint32_t gen;
    MutexSlot* slot = Lookup(hmtx, &gen);
    if (slot == nullptr) return 0;
    LockQueue(slot);
    ULONG n = 0;
    if (Live(slot->word.load(std::memory_order_relaxed), gen))
        for (Sleeper* p = slot->head; p != nullptr; p = p->next) ++n;
    UnlockQueue(slot);
    return n;
}

// True when word is a mutex's queue lock (for tests: a hook that holds a
// waiter's sleeps must let its waits for this lock through, or a test
// thread that looks at the queue meanwhile waits for it for ever).
bool OsTestIsMutexQueueLock(const void* word) {
    for (const MutexSlot& slot : g_mutexes)
        if (word == &slot.queueLock) return true;
    return false;
}

const LifecycleRow kOsMutexesRow = {"mutexes", nullptr, nullptr, OsClearMutexTable, nullptr, nullptr,
                                    OsClearMutexTable};
