// The OS layer's semantics as the package relies on them.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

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

TEST_F(OsLayer, EventPairCarriesAnExchangeBothWays) {
    // The hand-off pattern: reset own event, post the other's, wait own.
    HEV request = 0, done = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &request, 0, false), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &done, 0, false), NO_ERROR);
    constexpr int kRounds = 20000;
    int slot = 0;
    std::thread server([&] {
        for (int i = 0; i < kRounds; ++i) {
            DosWaitEventSem(request, SEM_INDEFINITE_WAIT);
            slot = slot * 2 + 1;
            ULONG n;
            DosResetEventSem(request, &n);
            DosPostEventSem(done);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        slot = i;
        ULONG n;
        DosResetEventSem(done, &n);
        DosPostEventSem(request);
        DosWaitEventSem(done, SEM_INDEFINITE_WAIT);
        ASSERT_EQ(slot, i * 2 + 1);
    }
    server.join();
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
