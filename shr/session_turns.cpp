// Combining for the session server's requests to the pool.
#include "shr/session_turns.h"

#include <sched.h>

#include "platform/os_futex.h"
#include "shr/session_channel.h"


namespace {

constexpr uint32_t kPending = 0;
constexpr uint32_t kAsleep = 1;
constexpr uint32_t kDone = 2;
constexpr uint32_t kReleased = 3;  // done, and the runner's wake is over

std::atomic<PoolTurn*> g_waiting{nullptr};
std::atomic<bool> g_held{false};

bool TryHold() {
    return !g_held.load(std::memory_order_relaxed) &&
           !g_held.exchange(true, std::memory_order_seq_cst);
}

// The calls of one batch: as many as one trip takes.
constexpr size_t kBatch = 64;

// Owners found asleep, to be woken once the turn is given up: the wake-up
// calls are then not in the way of the next batch.
struct Sleepers {
    PoolTurn* turn[kBatch];
    size_t n = 0;
};

void Wake(PoolTurn* t) {
    os::FutexWake(&t->state, 1);
    // The owner waits for this before it leaves: its word is touched no more.
    t->state.store(kReleased, std::memory_order_release);
}

void WakeAll(Sleepers* s) {
    for (size_t i = 0; i < s->n; ++i) Wake(s->turn[i]);
    s->n = 0;
}

void RunBatch(PoolTurn** turns, size_t n, Sleepers* sleepers) {
    ShrCall* calls[kBatch];
    for (size_t i = 0; i < n; ++i) calls[i] = &turns[i]->call;
    ShrCallsRun(calls, n);
    for (size_t i = 0; i < n; ++i) {
        // An owner that did not sleep may leave at once, its request with it.
        if (turns[i]->state.exchange(kDone, std::memory_order_seq_cst) != kAsleep) continue;
        if (sleepers->n == kBatch) WakeAll(sleepers);
        sleepers->turn[sleepers->n++] = turns[i];
    }
}

// Holding the turn: runs what the stack holds, oldest first, until it is
// empty; then gives the turn up, wakes the owners that slept, and takes the
// turn again if a request came in meanwhile that its owner may have seen
// held.
void Combine() {
    Sleepers sleepers;
    for (;;) {
        PoolTurn* list;
        while ((list = g_waiting.exchange(nullptr, std::memory_order_acquire)) != nullptr) {
            PoolTurn* oldest = nullptr;
            while (list != nullptr) {
                PoolTurn* next = list->next;
                list->next = oldest;
                oldest = list;
                list = next;
            }
            while (oldest != nullptr) {
                PoolTurn* batch[kBatch];
                size_t n = 0;
                for (; oldest != nullptr && n < kBatch; oldest = oldest->next) batch[n++] = oldest;
                RunBatch(batch, n, &sleepers);  // next pointers read before any is done
            }
        }
        g_held.store(false, std::memory_order_seq_cst);
        WakeAll(&sleepers);
        if (g_waiting.load(std::memory_order_seq_cst) == nullptr || !TryHold()) return;
    }
}

}  // namespace

void PoolTurnRun(PoolTurn* turn) {
    turn->state.store(kPending, std::memory_order_relaxed);
    PoolTurn* head = g_waiting.load(std::memory_order_relaxed);
    do {
        turn->next = head;
    } while (!g_waiting.compare_exchange_weak(head, turn, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    bool announced = false;  // the state says asleep, as this thread left it
    for (;;) {
        if (TryHold()) Combine();
        uint32_t s = turn->state.load(std::memory_order_acquire);
        if (s >= kDone) {
            // A runner that found this owner asleep wakes it and then says
            // so; the request must outlive that.
            for (unsigned i = 1; announced && turn->state.load(std::memory_order_acquire) != kReleased; ++i)
                if (i % 64 == 0) sched_yield(); else os::CpuRelax();
            return;
        }
        // Another thread holds the turn and has this request, or will find
        // it: wait for it to run, awake while that is likely soon.
        if (ChannelSpinEnter()) {
            bool got = os::SpinUntil(
                [&] {
                    return turn->state.load(std::memory_order_acquire) >= kDone ||
                           !g_held.load(std::memory_order_relaxed);
                },
                kChannelSpinNanos);
            ChannelSpinLeave();
            if (got) continue;  // done, or the turn came free with this request perhaps still waiting
        }
        uint32_t pending = kPending;
        if (turn->state.compare_exchange_strong(pending, kAsleep, std::memory_order_seq_cst)) {
            announced = true;
            os::FutexWait(&turn->state, kAsleep);
        }
        // Woken, or the word had moved on: awake again unless the runner
        // has it (then it is done, and the wake is owed).
        uint32_t asleep = kAsleep;
        if (announced && turn->state.compare_exchange_strong(asleep, kPending, std::memory_order_seq_cst))
            announced = false;
    }
}
