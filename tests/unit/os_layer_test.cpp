// The OS layer's semantics as the package relies on them.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <errno.h>
#include <linux/futex.h>

#include <atomic>
#include <thread>
#include <vector>

#include "package/lifecycle.h"
#include "platform/check.h"
#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "vars/handoff.h"
#include "tests/unit/test_support.h"

namespace {

class OsLayer : public ::testing::Test {
protected:
    void SetUp() override { FreshPackage(false); }
};

void WaitForEventWaiters(HEV hev, ULONG n) {
    while (OsTestEventWaiters(hev) < n) sched_yield();
}
void WaitForMutexWaiters(HMTX hmtx, ULONG n) {
    while (OsTestMutexWaiters(hmtx) < n) sched_yield();
}

// A failed check names what broke, the condition, the file and the line, and
// aborts; one that holds does nothing. The same macro guards every build.
TEST(Check, AFailedCheckPrintsWhatBrokeWhereAndAborts) {
    int calls = 0;
    ZODER_CHECK(++calls == 1, "never printed");
    EXPECT_EQ(calls, 1);  // the condition is evaluated once
    EXPECT_DEATH(ZODER_CHECK(calls == 2, "the count went wrong"),
                 "os_layer_test.cpp:[0-9]+: check failed: the count went wrong \\(calls == 2\\)");
    EXPECT_EXIT(ZODER_CHECK(false, "x"), ::testing::KilledBySignal(SIGABRT), "check failed: x");
}

TEST_F(OsLayer, EventPostStaysSetUntilResetAndCountsPosts) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    EXPECT_NE(hev, 0ul);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), NO_ERROR);  // still set
    ULONG count = 99;
    EXPECT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    EXPECT_EQ(count, 2ul);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_EQ(DosWaitEventSem(hev, 1), ERROR_TIMEOUT);  // a finite wait ends

    HEV posted = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &posted, 0, true), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(posted, SEM_IMMEDIATE_RETURN), NO_ERROR);
}

TEST_F(OsLayer, OnePostReleasesEveryWaiterPresentAndLater) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    constexpr int kWaiters = 6;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            if (DosWaitEventSem(hev, SEM_INDEFINITE_WAIT) == NO_ERROR) released++;
        });
    WaitForEventWaiters(hev, kWaiters);
    EXPECT_EQ(released.load(), 0);
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), kWaiters);
    std::thread later([&] { EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR); });
    later.join();
}

TEST_F(OsLayer, ClosingAnAwaitedEventIsBusyAndLeavesItWorking) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    std::thread waiter([&] { EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR); });
    WaitForEventWaiters(hev, 1);
    EXPECT_EQ(DosCloseEventSem(hev), ERROR_SEM_BUSY);
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);  // still the same event
    waiter.join();
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hev), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosPostEventSem(hev), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), ERROR_INVALID_HANDLE);
}

TEST_F(OsLayer, MutexIsCountedPerOwnerAndRefusesOthers) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);  // owner again
    std::thread other([&] {
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
        EXPECT_EQ(DosRequestMutexSem(hmtx, 1), ERROR_TIMEOUT);
        EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    });
    other.join();
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    std::thread stillOwned([&] {
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    });
    stillOwned.join();
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    std::thread free([&] {
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    });
    free.join();
}

TEST_F(OsLayer, ClosingAnOwnedOrAwaitedMutexIsBusy) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, true), NO_ERROR);  // created owned
    EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_SEM_BUSY);
    std::thread waiter([&] {
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    });
    WaitForMutexWaiters(hmtx, 1);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    waiter.join();
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), ERROR_INVALID_HANDLE);
}

TEST_F(OsLayer, MutexExcludesUnderContention) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    long counter = 0;  // guarded only by the mutex; a lost update shows in the sum
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
                long v = counter;
                if (r % 7 == 0) sched_yield();
                counter = v + 1;
                ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// The package's hand-off on the layer's events and mutex: each answer read
// after an exchange is the one to that exchange's request.
TEST_F(OsLayer, TheHandOffCarriesEachExchangeBothWays) {
    HandOff h;
    ASSERT_EQ(HandOffCreate(&h), NO_ERROR);
    constexpr int kRounds = 20000;
    std::thread server([&] {
        for (int i = 0; i < kRounds; ++i) {
            long* request = static_cast<long*>(HandOffAwait(&h));
            ASSERT_NE(request, nullptr);
            HandOffReply(&h, static_cast<ULONG>(*request * 2 + 1));
        }
    });
    for (long i = 0; i < kRounds; ++i) {
        long request = i;
        ASSERT_TRUE(HandOffBegin(&h, &request));
        ASSERT_TRUE(HandOffExchange(&h));
        ASSERT_EQ(HandOffAnswer(&h), static_cast<ULONG>(i * 2 + 1));
        HandOffEnd(&h);
    }
    server.join();
    HandOffClose(&h);
}

TEST_F(OsLayer, BadHandlesAreRefusedNotFollowed) {
    HEV hev = 0;
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    for (ULONG bad : {0ul, 1ul, 0xFFFFFFFFul, hmtx, hev + 0x1000}) {
        EXPECT_EQ(DosPostEventSem(bad), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosWaitEventSem(bad, SEM_INDEFINITE_WAIT), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosResetEventSem(bad, nullptr), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosCloseEventSem(bad), ERROR_INVALID_HANDLE) << bad;
    }
    for (ULONG bad : {0ul, 7ul, hev, hmtx + 0x1000}) {
        EXPECT_EQ(DosRequestMutexSem(bad, SEM_INDEFINITE_WAIT), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosReleaseMutexSem(bad), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosCloseMutexSem(bad), ERROR_INVALID_HANDLE) << bad;
    }
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\NAMED", &hev, 0, false), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, false), ERROR_INVALID_PARAMETER);
}

TEST_F(OsLayer, TableRunsOutAndReusedSlotsGetNewHandles) {
    std::vector<HEV> all;
    HEV hev = 0;
    APIRET rc;
    while ((rc = DosCreateEventSem(nullptr, &hev, 0, false)) == NO_ERROR) all.push_back(hev);
    EXPECT_EQ(rc, ERROR_TOO_MANY_SEMAPHORES);
    ASSERT_GT(all.size(), 16u);
    HEV old = all[3];
    ASSERT_EQ(DosCloseEventSem(old), NO_ERROR);
    HEV fresh = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &fresh, 0, false), NO_ERROR);
    EXPECT_NE(fresh, old);  // the stale handle does not reach the new event
    EXPECT_EQ(DosPostEventSem(old), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWaitEventSem(fresh, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
}

// Closed and reused as often as a long-lived process might: the first handle
// never comes back, and keeps being refused, for either kind of semaphore.
TEST_F(OsLayer, AClosedHandleIsNeverIssuedAgain) {
    struct Kind {
        const char* name;
        APIRET (*create)(ULONG*);
        APIRET (*close)(ULONG);
        APIRET (*use)(ULONG);
    } kinds[] = {
        {"event", [](ULONG* h) { return DosCreateEventSem(nullptr, h, 0, false); }, DosCloseEventSem,
         DosPostEventSem},
        {"mutex", [](ULONG* h) { return DosCreateMutexSem(nullptr, h, 0, false); }, DosCloseMutexSem,
         [](ULONG h) { return DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN); }},
    };
    for (const Kind& kind : kinds) {
        ULONG first = 0;
        ASSERT_EQ(kind.create(&first), NO_ERROR) << kind.name;
        ASSERT_EQ(kind.close(first), NO_ERROR) << kind.name;
        int reissued = 0, reached = 0;
        for (int i = 0; i < 10000; ++i) {  // one slot, reused each time
            ULONG h = 0;
            ASSERT_EQ(kind.create(&h), NO_ERROR) << kind.name << " " << i;
            if (h == first) ++reissued;
            if (kind.use(first) != ERROR_INVALID_HANDLE) ++reached;
            ASSERT_EQ(kind.close(h), NO_ERROR) << kind.name << " " << i;
        }
        EXPECT_EQ(reissued, 0) << kind.name;
        EXPECT_EQ(reached, 0) << kind.name;
        // Nor after the tables are made fresh, as in a forked child.
        ULONG open = 0, again = 0;
        ASSERT_EQ(kind.create(&open), NO_ERROR) << kind.name;
        LifecycleForkChild();
        ASSERT_EQ(kind.create(&again), NO_ERROR) << kind.name;
        EXPECT_NE(again, open) << kind.name;
        EXPECT_EQ(kind.use(open), ERROR_INVALID_HANDLE) << kind.name;
        EXPECT_EQ(kind.close(again), NO_ERROR) << kind.name;
    }
}

// A request granted on the fast path while another thread closes: either the
// close is refused (the owner then releases normally) or the request is, and
// the next mutex made in the slot is never left with a stray owner.
TEST_F(OsLayer, AMutexIsNeverClosedUnderAThreadItWasJustGrantedTo) {
    constexpr int kRounds = 20000;
    std::atomic<HMTX> handle{0};
    std::atomic<int> round{0}, requested{0};
    std::atomic<int> lostOwner{0};
    std::thread requester([&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() != r) std::this_thread::yield();  // one CPU too
            HMTX h = handle.load();
            if (DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN) == NO_ERROR &&
                DosReleaseMutexSem(h) != NO_ERROR)
                lostOwner++;  // granted, then closed under us
            requested.store(r);
        }
    });
    int busyAfter = 0;
    for (int r = 1; r <= kRounds; ++r) {
        HMTX h = 0;
        ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, false), NO_ERROR);
        handle.store(h);
        round.store(r);
        APIRET rc;
        while ((rc = DosCloseMutexSem(h)) == ERROR_SEM_BUSY) std::this_thread::yield();
        ASSERT_EQ(rc, NO_ERROR);
        while (requested.load() != r) std::this_thread::yield();
        HMTX next = 0;
        ASSERT_EQ(DosCreateMutexSem(nullptr, &next, 0, false), NO_ERROR);
        if (DosCloseMutexSem(next) != NO_ERROR) {
            ++busyAfter;
            break;  // the slot is lost for good
        }
    }
    round.store(kRounds);
    requester.join();
    EXPECT_EQ(lostOwner.load(), 0);
    EXPECT_EQ(busyAfter, 0);
}

// An event that is never posted, closed and made again (posted) in its slot
// while a thread keeps looking at it: the thread sees a timeout, then an
// invalid handle, never the next event's post.
TEST_F(OsLayer, AWaitNeverSeesThePostOfTheEventMadeInItsSlot) {
    constexpr int kRounds = 3000;  // fewer reuses than any generation wraps after
    std::atomic<HEV> handle{0};
    std::atomic<int> round{0}, finished{0};
    std::atomic<int> wrong{0};
    std::thread watcher([&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() != r) std::this_thread::yield();
            HEV h = handle.load();
            APIRET rc;
            while ((rc = DosWaitEventSem(h, SEM_IMMEDIATE_RETURN)) == ERROR_TIMEOUT)
                std::this_thread::yield();
            if (rc != ERROR_INVALID_HANDLE) wrong++;
            finished.store(r);
        }
    });
    for (int r = 1; r <= kRounds; ++r) {
        HEV h = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, false), NO_ERROR);
        handle.store(h);
        round.store(r);
        ASSERT_EQ(DosCloseEventSem(h), NO_ERROR);
        HEV posted = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &posted, 0, true), NO_ERROR);
        while (finished.load() != r) std::this_thread::yield();
        ASSERT_EQ(DosCloseEventSem(posted), NO_ERROR);
    }
    watcher.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A thread in an indefinite wait while another closes and remakes events:
// the close is refused while the waiter is inside, and the wait ends with
// the post of its own event only.
TEST_F(OsLayer, AWaiterHoldsItsEventAgainstACloseThroughoutTheWait) {
    constexpr int kRounds = 2000;
    std::atomic<HEV> handle{0};
    std::atomic<int> round{0}, finished{0};
    std::atomic<APIRET> waited{0};
    int wrong = 0;
    std::thread waiter([&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() != r) std::this_thread::yield();
            waited.store(DosWaitEventSem(handle.load(), SEM_INDEFINITE_WAIT));
            finished.store(r);
        }
    });
    for (int r = 1; r <= kRounds; ++r) {
        HEV h = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, false), NO_ERROR);
        handle.store(h);
        round.store(r);
        APIRET rc = DosCloseEventSem(h);
        if (rc == ERROR_SEM_BUSY) {  // the waiter is inside: its own post releases it
            ASSERT_EQ(DosPostEventSem(h), NO_ERROR);
            while (finished.load() != r) std::this_thread::yield();
            if (waited.load() != NO_ERROR) ++wrong;
            ASSERT_EQ(DosCloseEventSem(h), NO_ERROR);
        } else {
            ASSERT_EQ(rc, NO_ERROR);
            // Closed before the waiter was inside: it must answer invalid,
            // whatever the slot holds now.
            HEV other = 0;
            ASSERT_EQ(DosCreateEventSem(nullptr, &other, 0, true), NO_ERROR);
            while (finished.load() != r) {
                ULONG n;
                DosResetEventSem(other, &n);
                DosPostEventSem(other);
                std::this_thread::yield();
            }
            if (waited.load() != ERROR_INVALID_HANDLE) ++wrong;
            ASSERT_EQ(DosCloseEventSem(other), NO_ERROR);
        }
    }
    waiter.join();
    EXPECT_EQ(wrong, 0);
}

// A 20 ms limit ends a wait that nothing releases with a timeout, not
// before the limit and well within a second after it (the spin before a
// sleep must not hide a limit, nor a sleep overrun it).
TEST_F(OsLayer, ATwentyMillisecondLimitEndsTheWaitOnTime) {
    HEV hev = 0;
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, true), NO_ERROR);  // owned by this thread
    struct Row {
        const char* what;
        APIRET (*wait)(ULONG handle);
        ULONG handle;
    } rows[] = {
        {"event wait", [](ULONG h) { return DosWaitEventSem(h, 20); }, hev},
        {"mutex request", [](ULONG h) { return DosRequestMutexSem(h, 20); }, hmtx},
    };
    for (const Row& row : rows) {
        for (int i = 0; i < 3; ++i) {
            APIRET rc = 0;
            uint64_t took = 0;
            std::thread other([&] {
                uint64_t start = os::MonotonicNanos();
                rc = row.wait(row.handle);
                took = os::MonotonicNanos() - start;
            });
            other.join();
            EXPECT_EQ(rc, ERROR_TIMEOUT) << row.what;
            EXPECT_GE(took, 20 * 1000000ull) << row.what;
            EXPECT_LT(took, 900 * 1000000ull) << row.what;
        }
    }
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// A handle of the right kind and generation whose index is one past the
// table (the last index + 1) is refused by every call, for either kind.
TEST_F(OsLayer, AHandleIndexOnePastTheTableIsRefused) {
    struct Kind {
        const char* name;
        APIRET (*create)(ULONG*);
        APIRET (*close)(ULONG);
    } kinds[] = {
        {"event", [](ULONG* h) { return DosCreateEventSem(nullptr, h, 0, false); }, DosCloseEventSem},
        {"mutex", [](ULONG* h) { return DosCreateMutexSem(nullptr, h, 0, false); }, DosCloseMutexSem},
    };
    for (const Kind& kind : kinds) {
        std::vector<ULONG> all;
        ULONG h = 0;
        while (kind.create(&h) == NO_ERROR) all.push_back(h);
        ASSERT_GT(all.size(), 1u) << kind.name;
        ULONG last = all.back();
        ASSERT_EQ(last & 0xFF, all.size()) << kind.name;  // the index + 1 in the low byte
        ULONG past = (last & ~0xFFul) | ((last & 0xFF) + 1);
        if (kind.name[0] == 'e') {
            EXPECT_EQ(DosPostEventSem(past), ERROR_INVALID_HANDLE);
            EXPECT_EQ(DosWaitEventSem(past, SEM_IMMEDIATE_RETURN), ERROR_INVALID_HANDLE);
            EXPECT_EQ(DosResetEventSem(past, nullptr), ERROR_INVALID_HANDLE);
            EXPECT_EQ(OsEventCompanion(past), nullptr);
        } else {
            EXPECT_EQ(DosRequestMutexSem(past, SEM_IMMEDIATE_RETURN), ERROR_INVALID_HANDLE);
            EXPECT_EQ(DosReleaseMutexSem(past), ERROR_INVALID_HANDLE);
        }
        EXPECT_EQ(kind.close(past), ERROR_INVALID_HANDLE) << kind.name;
        for (ULONG one : all) EXPECT_EQ(kind.close(one), NO_ERROR) << kind.name;
    }
}

// The decoding every table's lookup starts with, at the edges: the last
// index is the table's, one past it is not, whatever the kind's table size.
TEST_F(OsLayer, AHandleDecodesOnlyToAnIndexInsideTheTable) {
    struct Row {
        uint32_t count, index;
        bool valid;
    } rows[] = {{1, 0, true}, {1, 1, false}, {128, 127, true}, {128, 128, false},
                {os::kMaxSlots, os::kMaxSlots - 1, true}, {64, 64, false}, {64, 200, false}};
    for (const Row& row : rows) {
        ULONG h = os::MakeHandle(os::kTagMutex, 5, row.index);
        uint32_t index = 999, gen = 0;
        bool valid = os::SplitHandle(h, os::kTagMutex, row.count, &index, &gen);
        EXPECT_EQ(valid, row.valid) << row.count << " " << row.index;
        if (valid) {
            EXPECT_EQ(index, row.index);
            EXPECT_EQ(gen, 5u);
        }
        EXPECT_FALSE(os::SplitHandle(h, os::kTagEvent, row.count, &index, &gen)) << "another kind's";
    }
    uint32_t index, gen;
    EXPECT_FALSE(os::SplitHandle(os::MakeHandle(os::kTagMutex, 5, 0) & ~0xFFul, os::kTagMutex, 128, &index, &gen));
    EXPECT_FALSE(os::SplitHandle(os::MakeHandle(os::kTagMutex, 0, 3), os::kTagMutex, 128, &index, &gen));
}

// A thread that keeps using a handle while another closes it and makes a
// new object in the slot, again and again: the stale handle never reaches
// the new object (a post would leave it posted; a request would hold it).
TEST_F(OsLayer, AStaleHandleNeverReachesTheObjectNowInItsSlot) {
    constexpr int kCycles = 200000;
    struct Kind {
        const char* name;
        APIRET (*create)(ULONG*);
        APIRET (*close)(ULONG);
        APIRET (*use)(ULONG);
        bool (*untouched)(ULONG);  // the fresh object as made
    } kinds[] = {
        {"event", [](ULONG* h) { return DosCreateEventSem(nullptr, h, 0, false); }, DosCloseEventSem,
         DosPostEventSem, [](ULONG h) { return DosWaitEventSem(h, SEM_IMMEDIATE_RETURN) == ERROR_TIMEOUT; }},
        {"mutex", [](ULONG* h) { return DosCreateMutexSem(nullptr, h, 0, false); }, DosCloseMutexSem,
         [](ULONG h) {
             APIRET rc = DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN);
             if (rc == NO_ERROR) DosReleaseMutexSem(h);
             return rc;
         },
         [](ULONG h) {
             if (DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN) != NO_ERROR) return false;
             return DosReleaseMutexSem(h) == NO_ERROR;
         }},
    };
    for (const Kind& kind : kinds) {
        std::atomic<ULONG> target{0};
        std::atomic<bool> stop{false};
        std::thread user([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                ULONG h = target.load(std::memory_order_relaxed);
                if (h != 0) kind.use(h);
            }
        });
        int reached = 0, closeRefused = 0;
        for (int i = 0; i < kCycles && reached == 0; ++i) {
            ULONG h = 0;
            ASSERT_EQ(kind.create(&h), NO_ERROR) << kind.name;
            target.store(h, std::memory_order_relaxed);
            APIRET rc;
            while ((rc = kind.close(h)) == ERROR_SEM_BUSY) ++closeRefused;  // the user holds it
            ASSERT_EQ(rc, NO_ERROR) << kind.name;
            ULONG fresh = 0;
            ASSERT_EQ(kind.create(&fresh), NO_ERROR) << kind.name;  // the same slot
            // Nobody has the fresh handle: the only way in is the stale one.
            if (!kind.untouched(fresh)) ++reached;
            ASSERT_EQ(kind.close(fresh), NO_ERROR) << kind.name << " " << i;
        }
        stop = true;
        user.join();
        EXPECT_EQ(reached, 0) << kind.name;
    }
}

// The kernel refusing futexes (a filter, say) must not turn waits into a hot
// spin: every refused wait pauses before the caller looks again, the
// ordinary early returns do not, and posts still end the waits.
std::atomic<int> g_futexWaits{0}, g_pauses{0};
std::atomic<int> g_failWith{0};
long RefusingFutex(const void* word, int op, uint32_t val, const timespec* rel) {
    int fail = g_failWith.load();
    if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT) {
        g_futexWaits++;
        if (fail != 0) {
            errno = fail;
            return -1;
        }
    }
    return os::SystemFutex(word, op, val, rel);
}
void CountedPause(int64_t relNanos) {
    g_pauses++;
    os::PauseBriefly(relNanos);
}

TEST_F(OsLayer, FutexResultsAreHandledAndARefusalNeverSpinsHot) {
    const uint64_t budget = os::g_spinBudgetNanos;
    os::g_spinBudgetNanos = 0;  // every waiter goes to the futex at once
    os::g_futexCall = RefusingFutex;
    os::g_futexPause = CountedPause;
    struct Row {
        int error;
        bool pauses;
    } rows[] = {{EAGAIN, false}, {EINTR, false}, {ETIMEDOUT, false}, {EINVAL, true}, {ENOSYS, true}};
    for (const Row& row : rows) {
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
        g_futexWaits = 0;
        g_pauses = 0;
        g_failWith = row.error;
        std::thread waiter([hev] { EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR); });
        while (g_futexWaits.load() + g_pauses.load() < 5) sched_yield();
        ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
        waiter.join();
        g_failWith = 0;
        int waits = g_futexWaits.load(), pauses = g_pauses.load();
        if (row.pauses) {
            EXPECT_GE(pauses, 1) << row.error;
            EXPECT_LE(waits, 1) << row.error;  // after the refusal, it polls
        } else {
            EXPECT_EQ(pauses, 0) << row.error;
            EXPECT_GE(waits, 5) << row.error;
        }
        ASSERT_EQ(DosCloseEventSem(hev), NO_ERROR);
        os::g_futexPolling.store(false);  // for good in a process; not for the next row
    }
    os::g_futexCall = os::SystemFutex;
    os::g_futexPause = os::PauseBriefly;
    os::g_spinBudgetNanos = budget;
}

void RecordTid(ULONG arg) {
    auto* out = reinterpret_cast<std::atomic<TID>*>(arg);
    out->store(OsCurrentThreadId());
}

TEST_F(OsLayer, ThreadsRunWithTheirOwnIdsEvenOnATinyStack) {
    std::atomic<TID> seen[3] = {{0}, {0}, {0}};
    TID tids[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(DosCreateThread(&tids[i], RecordTid, reinterpret_cast<ULONG>(&seen[i]),
                                  CREATE_READY, 8192),
                  NO_ERROR);
    for (int i = 0; i < 3; ++i) {
        while (seen[i].load() == 0) sched_yield();
        EXPECT_EQ(seen[i].load(), tids[i]);
        EXPECT_NE(tids[i], 0ul);
        EXPECT_NE(tids[i], OsCurrentThreadId());
    }
    EXPECT_NE(tids[0], tids[1]);
    EXPECT_NE(tids[1], tids[2]);
    EXPECT_EQ(DosCreateThread(nullptr, RecordTid, 0, CREATE_READY, 8192), ERROR_INVALID_PARAMETER);
}

std::string g_order;

void RoutineA(ULONG code) {
    g_order += "A" + std::to_string(code);
    EXPECT_EQ(DosExitList(EXLST_EXIT, RoutineA), NO_ERROR);
}
void RoutineB(ULONG code) {
    g_order += "B" + std::to_string(code);
    DosExitList(EXLST_EXIT, RoutineB);
}
void RoutineC(ULONG code) {
    g_order += "C" + std::to_string(code);
    DosExitList(EXLST_EXIT, RoutineC);
}

TEST_F(OsLayer, ExitListRunsOnceInAscendingOrder) {
    g_order.clear();
    EXPECT_EQ(DosExitList(0xFF01, RoutineA), NO_ERROR);
    EXPECT_EQ(DosExitList(0x1001, RoutineB), NO_ERROR);
    EXPECT_EQ(DosExitList(0xFF01, RoutineC), NO_ERROR);  // same order: after A
    EXPECT_EQ(DosExitList(EXLST_EXIT, RoutineA), ERROR_INVALID_FUNCTION);  // not at exit
    EXPECT_EQ(DosExitList(0x09, RoutineA), ERROR_INVALID_PARAMETER);
    OsTestRunExitList(TC_TRAP);
    EXPECT_EQ(g_order, "B2A2C2");
    g_order.clear();
    OsTestRunExitList(TC_EXIT);  // the list was emptied by the run
    EXPECT_EQ(g_order, "");
    EXPECT_EQ(DosExitList(0x2001, RoutineA), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, RoutineA), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, RoutineA), ERROR_INVALID_FUNCTION);
    OsTestRunExitList(TC_EXIT);
    EXPECT_EQ(g_order, "");
}

void PrintingRoutine(ULONG code) {
    std::fprintf(stderr, "routine ran with %lu\n", code);
    DosExitList(EXLST_EXIT, PrintingRoutine);
}

TEST_F(OsLayer, ExitListRoutineRunsWhenAnotherThreadEndsTheProcess) {
    EXPECT_EXIT(
        {
            FreshPackage(false);
            DosExitList(0x3001, PrintingRoutine);
            std::thread t([] { DosExit(EXIT_PROCESS, 1); });
            t.join();
        },
        ::testing::ExitedWithCode(1), "routine ran with 0\n");
}

TEST_F(OsLayer, FaultsHitTheChosenCallsAndTheLogShowsTheOrder) {
    OsTestRecord(true);
    OsTestFail(OSCALL_DosCreateEventSem, 2, 123, 2);
    HEV a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(DosCreateEventSem(nullptr, &a, 0, false), NO_ERROR);
    EXPECT_EQ(DosCreateEventSem(nullptr, &b, 0, false), 123ul);
    EXPECT_EQ(DosCreateEventSem(nullptr, &c, 0, false), 123ul);
    EXPECT_EQ(DosCreateEventSem(nullptr, &d, 0, false), NO_ERROR);
    EXPECT_EQ(b, 0ul);
    DosPostEventSem(a);
    EXPECT_EQ(Log(), "DosCreateEventSem\nDosCreateEventSem\nDosCreateEventSem\n"
                     "DosCreateEventSem\nDosPostEventSem");
    OsTestReset();
    EXPECT_EQ(OsTestLogCount(), 0);
    EXPECT_EQ(DosCreateEventSem(nullptr, &b, 0, false), NO_ERROR);
}

}  // namespace

// Each thread counts the CPUs it may run on: a host that pins the thread
// that uses the layer first to one CPU leaves its other threads theirs.
TEST(OsLayerCpus, EachThreadCountsTheCpusItMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int count = CPU_COUNT(&all);
    if (count < 2) GTEST_SKIP() << "one CPU";
    EXPECT_EXIT(
        {
            std::thread pinned([&] {
                cpu_set_t one;
                CPU_ZERO(&one);
                for (int c = 0; c < CPU_SETSIZE; ++c)
                    if (CPU_ISSET(c, &all)) {
                        CPU_SET(c, &one);
                        break;
                    }
                if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(10);
                if (os::UsableCpus() != 1) _exit(11);
                if (os::SpinAllowed()) _exit(12);
            });
            pinned.join();
            std::thread other([&] {
                if (os::UsableCpus() != count) _exit(13);
                if (!os::SpinAllowed()) _exit(14);
            });
            other.join();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
