// Combining for the session server's requests to the pool.
#include "shr/session_turns.h"

#include "platform/os_futex.h"
#include "shr/session_channel.h"


namespace {

constexpr uint32_t kPending = 0;
constexpr uint32_t kAsleep = 1;
constexpr uint32_t kDone = 2;

std::atomic<PoolTurn*> g_waiting{nullptr};
std::atomic<bool> g_held{false};

bool TryHold() {
    return !g_held.load(std::memory_order_relaxed) &&
           !g_held.exchange(true, std::memory_order_seq_cst);
}

// The calls of one batch: as many as one trip takes.
constexpr size_t kBatch = 64;

void Release(PoolTurn* t) {
    // Last touch of the request; the owner may leave as soon as it sees it.
    if (t->state.exchange(kDone, std::memory_order_seq_cst) == kAsleep) os::FutexWake(&t->state, 1);
}

void RunBatch(PoolTurn** turns, size_t n) {
    ShrCall* calls[kBatch];
    for (size_t i = 0; i < n; ++i) calls[i] = &turns[i]->call;
    ShrCallsRun(calls, n);
    for (size_t i = 0; i < n; ++i) Release(turns[i]);
}

// Holding the turn: runs what the stack holds, oldest first, until it is
// empty; then gives the turn up, and takes it again if a request came in
// meanwhile that its owner may have seen held.
void Combine() {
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
                RunBatch(batch, n);  // next pointers read before any is done
            }
        }
        g_held.store(false, std::memory_order_seq_cst);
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
    auto done = [turn] { return turn->state.load(std::memory_order_acquire) == kDone; };
    for (;;) {
        if (TryHold()) Combine();
        if (done()) return;
        // Another thread holds the turn and has this request, or will
        // find it: wait for it to run, awake while that is likely soon.
        if (ChannelSpinEnter()) {
            bool got = os::SpinUntil([&] { return done() || !g_held.load(std::memory_order_relaxed); },
                                     kChannelSpinNanos);
            ChannelSpinLeave();
            if (done()) return;
            if (got) continue;  // the turn came free: perhaps with this request still waiting
        }
        uint32_t pending = kPending;
        if (turn->state.compare_exchange_strong(pending, kAsleep, std::memory_order_seq_cst))
            os::FutexWait(&turn->state, kAsleep);
        if (done()) return;
        uint32_t asleep = kAsleep;  // woken without it: awake again before the turn is tried
        turn->state.compare_exchange_strong(asleep, kPending, std::memory_order_relaxed);
    }
}
