// Turns for the spins of a process, and for those of a session's
// processes together on the session's turn page.
#include "session/transport/turns.h"

#include <sys/mman.h>

#include "platform/os_futex.h"
#include "platform/os_syscall.h"
#include "session/policy.h"
#include "session/transport/sealed_memory.h"

namespace {

// Turns: held (counting one handed over and not yet taken), waiters, turns
// handed over, the waiters' futex word (bumped at each hand-over), and
// when the present stretch began.
std::atomic<int> g_turnHolders{0};
std::atomic<int> g_turnWaiters{0};
std::atomic<int> g_turnHanded{0};
std::atomic<uint32_t> g_turnWord{0};
std::atomic<uint64_t> g_turnStretch{0};

int TurnWidth() { return os::SpinAllowed() ? os::UsableCpus() - 1 : 0; }

bool TakeFree(std::atomic<int>* count, int limit) {
    int v = count->load(std::memory_order_relaxed);
    while (v < limit)
        if (count->compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

bool TakeHanded() {
    int v = g_turnHanded.load(std::memory_order_relaxed);
    while (v > 0)
        if (g_turnHanded.compare_exchange_weak(v, v - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

// How long a stretch lasts with this many waiting: short enough that the
// waiters, handed the turn one after another, each have it within
// kTurnGiveUpNanos, instead of giving up (a wake that preempts a
// spinner or the server) and waiting again.
uint64_t StretchFor(uint64_t waiters) {
    uint64_t share = timing::kTurnGiveUpNanos / (waiters + 1);
    return share < timing::kTurnNanos ? share : timing::kTurnNanos;
}

// The session's turn page, once this process has it (never unmapped: a
// lease may point at it), and whether it was asked for.
std::atomic<TurnPage*> g_page{nullptr};
std::atomic<bool> g_pageAsked{false};

constexpr uint64_t kLease = timing::kTurnLeaseNanos;

// A lease taken now: its end, never 0, the low bit clear.
uint64_t LeaseValue(uint64_t now) { return ((now + kLease) | 2u) & ~uint64_t{1}; }

// Takes slot i if it is free, its lease is over, or it says what no lease
// says (a lease from the future); a waiter also takes one handed over.
bool TakeSlot(TurnPage* page, unsigned i, uint64_t now, uint64_t mine, bool waiter) {
    uint64_t v = page->slot[i].load(std::memory_order_relaxed);
    uint64_t end = v & ~uint64_t{1};
    bool takeable = v == 0 || end <= now || end > now + kLease || (waiter && (v & 1) != 0);
    return takeable && page->slot[i].compare_exchange_strong(v, mine, std::memory_order_acquire,
                                                              std::memory_order_relaxed);
}

Turn PageTurnTake(TurnPage* page, int width, TurnLease* lease) {
    unsigned n = width < static_cast<int>(kTurnSlots) ? static_cast<unsigned>(width) : kTurnSlots;
    uint64_t now = os::MonotonicNanos();
    uint64_t mine = LeaseValue(now);
    lease->page = page;
    lease->value = mine;
    for (unsigned i = 0; i < n; ++i) {
        if (TakeSlot(page, i, now, mine, false)) {
            lease->slot = i;
            return kTurnHeld;
        }
    }
    // As in a process: the first waiter starts the stretch. A count left
    // by a waiter that died is seen by its stale look.
    uint64_t start = now;
    uint64_t seen = page->waiterSeen.load(std::memory_order_relaxed);
    if (page->waiters.fetch_add(1, std::memory_order_relaxed) == 0 || now - seen >= kLease)
        page->stretch.store(now, std::memory_order_relaxed);
    Turn got = kTurnRefused;
    for (;;) {
        uint32_t word = page->word.load(std::memory_order_acquire);
        page->waiterSeen.store(now, std::memory_order_relaxed);
        for (unsigned i = 0; i < n && got != kTurnHeld; ++i) {
            if (TakeSlot(page, i, now, mine, true)) {
                lease->slot = i;
                got = kTurnHeld;
            }
        }
        if (got == kTurnHeld || now - start >= timing::kTurnGiveUpNanos) break;
        os::FutexWaitShared(&page->word, word, static_cast<int64_t>(start + timing::kTurnGiveUpNanos - now));
        if (g_page.load(std::memory_order_relaxed) != page) {
            // Forked meanwhile (a signal's handler): the page is not mapped here.
            lease->page = nullptr;
            return kTurnRefused;
        }
        now = os::MonotonicNanos();
        mine = LeaseValue(now);
        lease->value = mine;
    }
    page->waiters.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void PageTurnGive(const TurnLease& lease) {
    TurnPage* page = lease.page;
    if (g_page.load(std::memory_order_relaxed) != page) return;  // a forked child's: not mapped here
    std::atomic<uint64_t>& slot = page->slot[lease.slot];
    uint64_t v = lease.value;
    if (page->waiters.load(std::memory_order_relaxed) != 0) {
        uint64_t now = os::MonotonicNanos();
        uint64_t begun = page->stretch.load(std::memory_order_relaxed);
        if (now - page->waiterSeen.load(std::memory_order_relaxed) < kLease &&
            now - begun >= StretchFor(page->waiters.load(std::memory_order_relaxed)) &&
            page->stretch.compare_exchange_strong(begun, now, std::memory_order_relaxed)) {
            // Handed over: only a waiter takes it (the giver's next call
            // may be that waiter, once it finds no free turn).
            if (slot.compare_exchange_strong(v, LeaseValue(now) | 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
                page->word.fetch_add(1, std::memory_order_release);
                os::FutexWakeShared(&page->word, 1);
            }
            return;
        }
    }
    // Fails only when the lease ran out and another took it over.
    slot.compare_exchange_strong(v, 0, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace

bool TurnPageCreate(int* fd) { return SealedMemoryCreate("zoder-session-turns", kTurnPageSize, fd) == kSealedMade; }

std::atomic<uint32_t>* TurnPageBeatMap(int fd) {
    void* p = os::Mmap(kTurnPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (p == MAP_FAILED) return nullptr;
    return &static_cast<TurnPage*>(p)->serverBeat;
}

const std::atomic<uint32_t>* TurnPageServerBeat() {
    TurnPage* page = g_page.load(std::memory_order_acquire);
    return page != nullptr ? &page->serverBeat : nullptr;
}

bool TurnPageAdopt(int fd) {
    if (!SealedMemoryIs(fd, kTurnPageSize)) return false;
    void* p = os::Mmap(kTurnPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (p == MAP_FAILED) return false;
    // A forked child asks for its own (and holds none of its parent's turns).
    if (os::Madvise(p, kTurnPageSize, MADV_DONTFORK) != 0) {
        os::Munmap(p, kTurnPageSize);
        return false;
    }
    g_page.store(static_cast<TurnPage*>(p), std::memory_order_release);
    return true;
}

bool TurnPageClaim() {
    return !g_pageAsked.load(std::memory_order_relaxed) && !g_pageAsked.exchange(true, std::memory_order_relaxed);
}

Turn TurnTake(bool session, TurnLease* lease) {
    int width = TurnWidth();
    if (width <= 0) return kTurnNone;
    TurnPage* page = session ? g_page.load(std::memory_order_acquire) : nullptr;
    if (page != nullptr) return PageTurnTake(page, width, lease);
    lease->page = nullptr;
    if (TakeFree(&g_turnHolders, width)) return kTurnHeld;
    // The first waiter starts the stretch: the holders keep their turns
    // for kTurnNanos from now.
    uint64_t start = os::MonotonicNanos();
    if (g_turnWaiters.fetch_add(1, std::memory_order_relaxed) == 0)
        g_turnStretch.store(start, std::memory_order_relaxed);
    Turn got = kTurnHeld;
    for (;;) {
        uint32_t word = g_turnWord.load(std::memory_order_acquire);
        if (TakeHanded() || TakeFree(&g_turnHolders, width)) break;
        // A holder kept from running (stopped, or on a CPU taken by
        // others) holds nobody up for long: past this, sleep for the answer.
        uint64_t now = os::MonotonicNanos();
        if (now - start >= timing::kTurnGiveUpNanos) {
            got = kTurnRefused;
            break;
        }
        os::FutexWait(&g_turnWord, word, static_cast<int64_t>(start + timing::kTurnGiveUpNanos - now));
    }
    g_turnWaiters.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void TurnGive(const TurnLease& lease) {
    if (lease.page != nullptr) {
        PageTurnGive(lease);
        return;
    }
    if (g_turnWaiters.load(std::memory_order_relaxed) > 0) {
        uint64_t now = os::MonotonicNanos();
        uint64_t begun = g_turnStretch.load(std::memory_order_relaxed);
        if (now - begun >= StretchFor(static_cast<uint64_t>(g_turnWaiters.load(std::memory_order_relaxed))) &&
            g_turnStretch.compare_exchange_strong(begun, now, std::memory_order_relaxed)) {
            // Handed over, still counted as held: no free turn appears, so
            // a waiter takes it (the woken one, or whichever looks first,
            // which may be the giver's own next call, as a waiter).
            g_turnHanded.fetch_add(1, std::memory_order_release);
            g_turnWord.fetch_add(1, std::memory_order_release);
            os::FutexWake(&g_turnWord, 1);
            return;
        }
    }
    g_turnHolders.fetch_sub(1, std::memory_order_release);
}

void TurnsAfterForkChild() {
    g_turnHolders.store(0, std::memory_order_relaxed);
    g_turnWaiters.store(0, std::memory_order_relaxed);
    g_turnHanded.store(0, std::memory_order_relaxed);
    g_page.store(nullptr, std::memory_order_relaxed);  // not mapped in the child
    g_pageAsked.store(false, std::memory_order_relaxed);
}
