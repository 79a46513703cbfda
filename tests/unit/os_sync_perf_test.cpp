// The event and mutex semaphores as they are built for speed: the one-word
// event (handle, posted, sleepers, post epoch), waiters counted for the
// whole wait, the single mutex spinner that lets sleepers stay asleep, the
// queue of sleepers and the hand-over to the first of them. Each behaviour runs with spinning cut to
// nothing (every waiter sleeps at once) and with the normal budget, so both
// paths are checked. Nothing here measures time.
#include <gtest/gtest.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_futex.h"
#include "platform/os_services.h"
#include "platform/test_control.h"
#include "platform/timing_policy.h"
#include "vars/handoff.h"
#include "tests/unit/test_support.h"

// Sleepers queued on hmtx, and whether a futex word is a mutex's queue
// lock (defined with the mutex, for tests).
ULONG OsTestMutexQueued(HMTX hmtx);
bool OsTestIsMutexQueueLock(const void* word);

namespace {

const uint64_t kDefaultBudget = os::g_spinBudgetNanos;

struct SpinMode {
    const char* name;
    uint64_t budgetNanos;
};
// What test names and failure messages show of a mode.
void PrintTo(const SpinMode& mode, std::ostream* os) { *os << mode.name; }

class SyncTest : public ::testing::TestWithParam<SpinMode> {
protected:
    void SetUp() override {
        FreshPackage(false);
        os::g_spinBudgetNanos = GetParam().budgetNanos;
    }
    void TearDown() override { os::g_spinBudgetNanos = kDefaultBudget; }
};

long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

// True once thread tid is blocked in the kernel (state S): the threads below
// block in nothing but the semaphore call they are known to be in.
bool Sleeping(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[256] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the name may hold blanks
    return p != nullptr && p[1] == ' ' && p[2] == 'S';
}

void WaitUntilSleeping(const std::atomic<long>& tid) {
    while (tid.load() == 0) std::this_thread::yield();
    while (!Sleeping(tid.load())) std::this_thread::yield();
}

TEST_P(SyncTest, ResetReportsThePostsSinceTheLastReset) {
    struct Row {
        bool createdPosted;
        int posts;
        ULONG count;
    } rows[] = {{false, 0, 0}, {false, 1, 1}, {false, 3, 3}, {true, 0, 1}, {true, 2, 3}};
    for (const Row& row : rows) {
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, row.createdPosted), NO_ERROR);
        for (int i = 0; i < row.posts; ++i) EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
        ULONG count = 99;
        EXPECT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
        EXPECT_EQ(count, row.count) << row.createdPosted << " " << row.posts;
        EXPECT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
}

TEST_P(SyncTest, APostStaysSetUntilResetForEveryLaterWait) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, 1), ERROR_TIMEOUT);
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR);
    std::thread later([hev] { EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR); });
    later.join();
    ULONG count;
    ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
}

// Sleepers stay asleep through a reset and all wake at the next post.
TEST_P(SyncTest, OnePostReleasesEveryWaiterThroughAnEarlierReset) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    const int kWaiters = 4;
    std::atomic<long> tids[kWaiters];
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        tids[i] = 0;
        threads.emplace_back([&, i] {
            tids[i] = CurrentTid();
            EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR);
            released.fetch_add(1);
        });
    }
    for (auto& tid : tids) WaitUntilSleeping(tid);
    ULONG count = 99;
    EXPECT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(released.load(), 0);
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// A post undone at once by a reset still releases every thread that was
// waiting: none of them may sleep on through it.
TEST_P(SyncTest, APostUndoneAtOnceByAResetStillReleasesEveryWaiter) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    const int kWaiters = 3;
    for (int round = 0; round < 20; ++round) {
        std::atomic<long> tids[kWaiters];
        std::vector<std::thread> threads;
        for (int i = 0; i < kWaiters; ++i) {
            tids[i] = 0;
            threads.emplace_back([&, i] {
                tids[i] = CurrentTid();
                // Finite only so that a waiter left asleep fails the test
                // instead of hanging it; a released one returns at once.
                EXPECT_EQ(DosWaitEventSem(hev, 60000), NO_ERROR);
            });
        }
        for (auto& tid : tids) WaitUntilSleeping(tid);
        ULONG count = 99;
        ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
        ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
        EXPECT_EQ(count, 1u);
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST_P(SyncTest, ClosingAnEventWithASleeperIsBusyAndChangesNothing) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    std::atomic<long> tid{0};
    std::thread waiter([&] {
        tid = CurrentTid();
        EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR);
    });
    WaitUntilSleeping(tid);
    EXPECT_EQ(DosCloseEventSem(hev), ERROR_SEM_BUSY);
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);  // still the same event
    waiter.join();
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(hev), ERROR_INVALID_HANDLE);
}

TEST_P(SyncTest, MutexOwnershipIsCountedAndKeptByItsThread) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
    std::thread other([hmtx] {
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
        EXPECT_EQ(DosRequestMutexSem(hmtx, 1), ERROR_TIMEOUT);
        EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    });
    other.join();
    EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_SEM_BUSY);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    std::thread stillOut([hmtx] { EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT); });
    stillOut.join();
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

// A thread asleep in a request makes a close busy, and gets the mutex when
// the owner lets go.
TEST_P(SyncTest, ASleepingRequesterGetsTheMutexAndBlocksItsClose) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    std::atomic<long> tid{0};
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        tid = CurrentTid();
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        got = true;
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    });
    WaitUntilSleeping(tid);
    EXPECT_FALSE(got.load());
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    // Unowned now, but the waiter may still be inside its request.
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

// With every sleeper's place taken (the layer queues 1,024 at once) a
// further requester polls; while it is inside its request a close of its
// mutex, unowned or not, is refused, and the poller then owns the mutex as
// any requester does: its release works, and the mutex closes after it.
struct QueuedRequester {
    HMTX hmtx;
    std::atomic<int>* failed;
};
void* RequestAndRelease(void* arg) {
    auto* q = static_cast<QueuedRequester*>(arg);
    if (DosRequestMutexSem(q->hmtx, SEM_INDEFINITE_WAIT) != NO_ERROR || DosReleaseMutexSem(q->hmtx) != NO_ERROR)
        (*q->failed)++;
    return nullptr;
}

TEST_P(SyncTest, ARequesterPollingWithEverySleeperPlaceTakenBlocksItsClose) {
    const int kPlaces = 1024;
    HMTX full = 0, hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &full, 0, true), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, true), NO_ERROR);
    std::atomic<int> failed{0};
    QueuedRequester queued{full, &failed};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    std::vector<pthread_t> sleepers;
    for (int i = 0; i < kPlaces; ++i) {
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &attr, RequestAndRelease, &queued), 0) << i;
        sleepers.push_back(t);
    }
    pthread_attr_destroy(&attr);
    while (OsTestMutexQueued(full) < static_cast<ULONG>(kPlaces)) std::this_thread::yield();
    std::atomic<long> tid{0};
    std::atomic<APIRET> rc{99}, releaseRc{99};
    std::thread poller([&] {
        tid = CurrentTid();
        rc = DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
        releaseRc = DosReleaseMutexSem(hmtx);
    });
    // Asleep between its looks, not queued.
    WaitUntilSleeping(tid);
    EXPECT_EQ(OsTestMutexQueued(hmtx), 0u);
    EXPECT_EQ(OsTestMutexWaiters(hmtx), 1u);
    EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_SEM_BUSY) << "owned";
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_SEM_BUSY) << "unowned, with the poller inside its request";
    poller.join();
    EXPECT_EQ(rc.load(), NO_ERROR);
    EXPECT_EQ(releaseRc.load(), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
    ASSERT_EQ(DosReleaseMutexSem(full), NO_ERROR);
    for (pthread_t t : sleepers) pthread_join(t, nullptr);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(DosCloseMutexSem(full), NO_ERROR);
}

// Many threads through one mutex: every increment of an unguarded counter
// survives, so no two held it at once and each saw the one before.
TEST_P(SyncTest, TheMutexExcludesUnderContention) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    const int kThreads = 6, kRounds = 3000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
                long seen = counter;
                counter = seen + 1;
                ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

// The package's hand-off, as the variable server runs it, with several
// clients: every client must read the answer to its own request.
TEST_P(SyncTest, TheHandOffAnswersEachRequestToItsOwnClient) {
    HandOff h;
    ASSERT_EQ(HandOffCreate(&h), NO_ERROR);
    const int kClients = 4, kRequests = 2000;
    long served = 0;
    std::thread server([&] {
        for (;;) {
            long* request = static_cast<long*>(HandOffAwait(&h));
            ASSERT_NE(request, nullptr);
            if (*request < 0) {
                HandOffReply(&h, 0);
                return;
            }
            ++served;
            HandOffReply(&h, static_cast<ULONG>(*request * 2 + 1));
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                long mine = c * 100000L + i;
                ASSERT_TRUE(HandOffBegin(&h, &mine));
                ASSERT_TRUE(HandOffExchange(&h));
                if (HandOffAnswer(&h) != static_cast<ULONG>(mine * 2 + 1)) wrong.fetch_add(1);
                HandOffEnd(&h);
            }
        });
    }
    for (auto& t : clients) t.join();
    long stop = -1;
    ASSERT_TRUE(HandOffBegin(&h, &stop));
    ASSERT_TRUE(HandOffExchange(&h));
    HandOffEnd(&h);
    server.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served, static_cast<long>(kClients) * kRequests);
    HandOffClose(&h);
}

// ---- interleavings forced through the futex call and the layer's points ----

// Waits for pred with a limit long past any healthy wait; false when the
// limit was reached (the caller fails).
template <typename Pred>
bool Eventually(Pred pred) {
    uint64_t limit = os::MonotonicNanos() + 30 * 1000000000ull;
    while (!pred()) {
        if (os::MonotonicNanos() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// What the hooks below act on; reset by each test that installs them.
struct Forced {
    std::atomic<long> releaser{0};    // its first wake runs `duringWake` first
    std::atomic<bool> wakeSeen{false};
    void (*duringWake)() = nullptr;
    std::atomic<long> heldWaiter{0};  // its waits are held after the kernel returns
    std::atomic<bool> waiterInWait{false};
    std::atomic<bool> waiterBackHeld{false};  // the kernel returned; held before the layer sees it
    std::atomic<bool> letWaiterGo{false};
    std::atomic<bool> atGivingUp{false};  // a request stopped where it gives up
    std::atomic<bool> letGiveUp{false};
    std::atomic<long> wakes{0};        // every wake call
    std::atomic<long> waiterWaits{0};  // the held waiter's waits
    std::atomic<int64_t> lastWaitNanos{0};  // the time limit of its latest wait (-1: none)
    std::atomic<int> failWaiterWith{0};  // its waits fail at once with this errno
};
Forced g_forced;

// Waits and wakes on a mutex's queue lock pass straight through: the test
// thread takes that lock to look at the queue (OsTestMutexQueued), so a
// waiter held while it waits for the lock would never queue.
long ForcedFutex(const void* word, int op, uint32_t val, const timespec* rel) {
    if (OsTestIsMutexQueueLock(word)) return os::SystemFutex(word, op, val, rel);
    long self = CurrentTid();
    int cmd = op & FUTEX_CMD_MASK;
    if (cmd == FUTEX_WAKE) g_forced.wakes++;
    if (cmd == FUTEX_WAKE && self == g_forced.releaser.load() && !g_forced.wakeSeen.exchange(true)) {
        long woken = os::SystemFutex(word, op, val, rel);
        if (g_forced.duringWake != nullptr) g_forced.duringWake();
        return woken;
    }
    if (cmd == FUTEX_WAIT && self == g_forced.heldWaiter.load())
        g_forced.lastWaitNanos = rel == nullptr ? -1 : rel->tv_sec * 1000000000ll + rel->tv_nsec;
    if (cmd == FUTEX_WAIT && self == g_forced.heldWaiter.load() && g_forced.failWaiterWith.load() != 0) {
        g_forced.waiterWaits++;
        errno = g_forced.failWaiterWith.load();
        return -1;
    }
    if (cmd == FUTEX_WAIT && self == g_forced.heldWaiter.load()) {
        g_forced.waiterWaits++;
        g_forced.waiterInWait = true;
        long rc = os::SystemFutex(word, op, val, rel);
        int err = errno;
        g_forced.waiterBackHeld = !g_forced.letWaiterGo.load();
        while (!g_forced.letWaiterGo.load()) std::this_thread::yield();
        g_forced.waiterBackHeld = false;
        g_forced.waiterInWait = false;
        errno = err;
        return rc;
    }
    return os::SystemFutex(word, op, val, rel);
}

void HoldAtGivingUp(OsTestPoint point, ULONG, ULONG) {
    if (point != OSPOINT_MutexGivingUp) return;
    g_forced.atGivingUp = true;
    while (!g_forced.letGiveUp.load()) std::this_thread::yield();
}

class ForcedTest : public ::testing::Test {
protected:
    void SetUp() override {
        FreshPackage(false);
        os::g_spinBudgetNanos = 0;  // nobody spins: each waiter goes to the futex
        g_forced.releaser = 0;
        g_forced.wakeSeen = false;
        g_forced.duringWake = nullptr;
        g_forced.heldWaiter = 0;
        g_forced.waiterInWait = false;
        g_forced.waiterBackHeld = false;
        g_forced.letWaiterGo = false;
        g_forced.atGivingUp = false;
        g_forced.letGiveUp = false;
        g_forced.wakes = 0;
        g_forced.waiterWaits = 0;
        g_forced.lastWaitNanos = 0;
        g_forced.failWaiterWith = 0;
        os::g_futexCall = ForcedFutex;
    }
    void TearDown() override {
        g_forced.letWaiterGo = true;
        g_forced.letGiveUp = true;
        g_osTestPoint.store(nullptr);
        os::g_futexCall = os::SystemFutex;
        os::g_spinBudgetNanos = kDefaultBudget;
    }
};

std::atomic<bool> g_newcomerGo{false};
std::atomic<long> g_newcomerTid{0};
std::atomic<bool> g_newcomerDone{false};

// A release that wakes nobody (the waiter it meant is running, about to give
// up) while a newcomer goes to sleep: once the release is over and the one
// giving up has left, the mutex must not be free while the newcomer sleeps
// on, or it sleeps until some later release happens to wake it.
TEST_F(ForcedTest, ANewcomerArrivingDuringAWakeThatFoundNobodyIsNotLeftAsleep) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    g_osTestPoint.store(HoldAtGivingUp);
    // Out of time while the mutex is still held: stops where it gives up.
    std::atomic<APIRET> quitterRc{99};
    std::thread quitter([&] {
        quitterRc = DosRequestMutexSem(hmtx, 50);
        if (quitterRc == NO_ERROR) {
            EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        }
    });
    ASSERT_TRUE(Eventually([] { return g_forced.atGivingUp.load(); }));
    // The newcomer asks while the release's wake is under way, and is in
    // the kernel before the release ends.
    g_newcomerGo = false;
    g_newcomerTid = 0;
    g_newcomerDone = false;
    std::atomic<APIRET> newcomerRc{99};
    std::thread newcomer([&] {
        g_newcomerTid = CurrentTid();
        g_forced.heldWaiter = g_newcomerTid.load();
        while (!g_newcomerGo.load()) std::this_thread::yield();
        newcomerRc = DosRequestMutexSem(hmtx, 20000);
        g_newcomerDone = true;
        if (newcomerRc == NO_ERROR) {
            EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        }
    });
    while (g_newcomerTid.load() == 0) std::this_thread::yield();
    g_forced.duringWake = [] {
        g_newcomerGo = true;
        // Asleep in the kernel, or through with its request (it may find
        // the mutex free where releases free it for competitors).
        while (!g_newcomerDone.load() &&
               (!g_forced.waiterInWait.load() || !Sleeping(g_newcomerTid.load())))
            std::this_thread::yield();
    };
    g_forced.releaser = CurrentTid();
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_TRUE(g_forced.wakeSeen.load());
    g_forced.letGiveUp = true;
    quitter.join();
    // While the newcomer is still inside its wait (its return is held) the
    // mutex is someone's, not free for the taking.
    if (!g_newcomerDone.load()) {
        ASSERT_TRUE(g_forced.waiterInWait.load());
        APIRET rc = DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN);
        EXPECT_EQ(rc, ERROR_TIMEOUT) << "free while a waiter sleeps";
        if (rc == NO_ERROR) DosReleaseMutexSem(hmtx);
    }
    g_forced.letWaiterGo = true;
    newcomer.join();
    EXPECT_EQ(newcomerRc.load(), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

// A sleeper that cannot run (held after its wake) is handed the mutex after
// at most kMutexMaxPassOver releases in a row that free it for others; from
// then on the releaser cannot take it back, however busy, and the sleeper
// owns it when it runs.
TEST_F(ForcedTest, AQueuedSleeperIsHandedTheMutexWithinTheBound) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    std::atomic<long> tid{0};
    std::atomic<bool> holding{false}, letGo{false};
    std::thread sleeper([&] {
        tid = CurrentTid();
        g_forced.heldWaiter = tid.load();
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        holding = true;
        while (!letGo.load()) std::this_thread::yield();
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    });
    while (OsTestMutexQueued(hmtx) == 0) std::this_thread::yield();
    WaitUntilSleeping(tid);
    int retaken = 0;
    bool ours = true;
    for (;;) {
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        if (DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN) != NO_ERROR) {
            ours = false;
            break;
        }
        if (++retaken > static_cast<int>(os::kMutexMaxPassOver)) break;
    }
    EXPECT_LE(retaken, static_cast<int>(os::kMutexMaxPassOver)) << "never handed over";
    // Handed over: not ours to have again before the sleeper lets go.
    int again = 0;
    for (int i = 0; i < 1000 && !ours; ++i) {
        if (DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN) == NO_ERROR) {
            ++again;
            DosReleaseMutexSem(hmtx);
        }
    }
    EXPECT_EQ(again, 0);
    EXPECT_FALSE(holding.load());
    if (ours) DosReleaseMutexSem(hmtx);
    g_forced.letWaiterGo = true;
    while (!holding.load()) std::this_thread::yield();
    EXPECT_EQ(OsTestMutexQueued(hmtx), 0u);
    letGo = true;
    sleeper.join();
    // Back to the plain release: free for the next request at once.
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

// Runs tests in a child confined to the first n CPUs this process may use,
// as a process that starts there sees n CPUs; true in that child (or when
// this process has n CPUs already): the caller then runs its test itself.
// False, the test skipped, when this process has fewer.
bool OnCpus(int n, const char* filter) {
    if (os::UsableCpus() == n) return true;
    if (os::UsableCpus() < n) {
        std::printf("fewer than %d CPUs: skipped\n", n);
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t mask, some;
        sched_getaffinity(0, sizeof mask, &mask);
        CPU_ZERO(&some);
        for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&some) < n; ++c)
            if (CPU_ISSET(c, &mask)) CPU_SET(c, &some);
        std::string arg = std::string("--gtest_filter=") + filter;
        const char* args[] = {"unit_tests", arg.c_str(), nullptr};
        if (sched_setaffinity(0, sizeof some, &some) == 0) execv("/proc/self/exe", const_cast<char**>(args));
        _exit(127);
    }
    int status = 0;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n << " CPUs: status " << status;
    }
    return false;
}
bool OnOneCpu(const char* filter) { return OnCpus(1, filter); }

// On one CPU, with hmtx ours and the held waiter tid queued for it: lets a
// release call it, takes the mutex again while it is held, then lets it go
// on, to find the mutex taken and doze. A waiter with a time limit may run
// out of it on the way (a slow machine) and end its request (done) instead.
void BringToDoze(HMTX hmtx, const std::atomic<long>& tid, const std::atomic<bool>* done = nullptr) {
    ASSERT_TRUE(Eventually([&] { return OsTestMutexQueued(hmtx) != 0; }));
    // Asleep in the kernel, or back from a wait that ran out and held there.
    ASSERT_TRUE(Eventually([&] { return Sleeping(tid.load()) || g_forced.waiterBackHeld.load(); }));
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    ASSERT_TRUE(Eventually([] { return g_forced.waiterBackHeld.load(); }));
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR) << "handed over";
    long waits = g_forced.waiterWaits.load();
    g_forced.letWaiterGo = true;
    ASSERT_TRUE(Eventually([&] { return g_forced.waiterWaits.load() > waits || (done != nullptr && done->load()); }));
}

// On one CPU and on two: a sleeper called once, that found the mutex taken
// again, is not called at the releases that follow (each would cost a
// switch to a thread that can only sleep again), so a thread that releases
// and requests again keeps it, on its CPU, up to the bound; and once the
// mutex is left free, that sleeper takes it by itself.
void ADozingSleeperIsNotCalledAndTakesAFreeMutexItself() {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    std::atomic<long> tid{0};
    std::atomic<bool> holding{false};
    std::thread sleeper([&] {
        tid = CurrentTid();
        g_forced.heldWaiter = tid.load();
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        holding = true;
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    });
    // The first release calls it; then it dozes. Its next look is held, so
    // that it cannot take the mutex in the loop below.
    BringToDoze(hmtx, tid);
    if (::testing::Test::HasFatalFailure()) return;
    g_forced.letWaiterGo = false;
    ASSERT_TRUE(Eventually([] { return g_forced.waiterBackHeld.load(); }));
    g_forced.wakes = 0;
    // With the first, one release short of the bound.
    const int kAgain = static_cast<int>(os::kMutexMaxPassOver) - 2;
    int retaken = 0;
    for (int i = 0; i < kAgain; ++i) {
        ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        if (DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN) != NO_ERROR) break;
        ++retaken;
    }
    EXPECT_EQ(retaken, kAgain) << "handed over early";
    EXPECT_EQ(g_forced.wakes.load(), 0) << "the dozing sleeper was called";
    EXPECT_FALSE(holding.load());
    // Left free, with nobody to call it: it takes the mutex itself.
    g_forced.letWaiterGo = true;
    ASSERT_EQ(retaken, kAgain);
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_TRUE(Eventually([&] { return holding.load(); }));
    sleeper.join();
    EXPECT_EQ(g_forced.wakes.load(), 0);
    EXPECT_EQ(OsTestMutexQueued(hmtx), 0u);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

TEST_F(ForcedTest, OnOneCpuADozingSleeperIsNotCalledAndTakesAFreeMutexItself) {
    if (!OnOneCpu("ForcedTest.OnOneCpuADozingSleeperIsNotCalled*:"
                  "ForcedTest.AQueuedSleeperIsHandedTheMutexWithinTheBound:"
                  "Spin/SyncTest.EveryQueuedRequestIsServedWithinTheBound/*"))
        return;
    ADozingSleeperIsNotCalledAndTakesAFreeMutexItself();
}

TEST_F(ForcedTest, OnTwoCpusADozingSleeperIsNotCalledAndTakesAFreeMutexItself) {
    if (!OnCpus(2, "ForcedTest.OnTwoCpusADozingSleeperIsNotCalled*:"
                   "ForcedTest.AQueuedSleeperIsHandedTheMutexWithinTheBound:"
                   "Spin/SyncTest.EveryQueuedRequestIsServedWithinTheBound/*"))
        return;
    ADozingSleeperIsNotCalledAndTakesAFreeMutexItself();
}

// A request for a held mutex does not spin, however long spins may last,
// where a spinner would take a CPU the holder's peer needs: on two CPUs, and
// on four behind a sleeper already queued (which comes first, the releaser
// keeping the mutex meanwhile). It sleeps at once, and gets the mutex at the
// release.
void ARequestSleepsAtOnceWhereASpinWouldStealACpu(bool behindASleeper) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    std::vector<std::thread> threads;
    std::atomic<long> first{0}, second{0};
    std::atomic<int> got{0};
    auto waiter = [&](std::atomic<long>* tid) {
        *tid = CurrentTid();
        EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        got++;
        EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    };
    if (behindASleeper) {
        threads.emplace_back(waiter, &first);  // no spin budget yet: it queues
        ASSERT_TRUE(Eventually([&] { return OsTestMutexQueued(hmtx) == 1; }));
    }
    os::g_spinBudgetNanos = 120 * timing::kNanosPerSecond;  // a spin would outlast the wait below
    threads.emplace_back(waiter, &second);
    EXPECT_TRUE(Eventually([&] { return second.load() != 0 && Sleeping(second.load()); }))
        << "spinning on a held mutex";
    EXPECT_EQ(got.load(), 0);
    os::g_spinBudgetNanos = 0;  // a spinner, if any, gives up
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    for (auto& t : threads) t.join();
    EXPECT_EQ(got.load(), behindASleeper ? 2 : 1);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

TEST_F(ForcedTest, OnTwoCpusARequestForAHeldMutexSleepsAtOnce) {
    if (!OnCpus(2, "ForcedTest.OnTwoCpusARequestForAHeldMutexSleepsAtOnce")) return;
    ARequestSleepsAtOnceWhereASpinWouldStealACpu(false);
}

TEST_F(ForcedTest, OnFourCpusARequestBehindAQueuedSleeperSleepsAtOnce) {
    if (!OnCpus(4, "ForcedTest.OnFourCpusARequestBehindAQueuedSleeperSleepsAtOnce")) return;
    ARequestSleepsAtOnceWhereASpinWouldStealACpu(true);
}

// On one CPU, a dozing sleeper whose waits fail (a signal, a kernel that
// refuses the call) keeps looking without giving up, and takes the mutex
// once it is left free; one that asked for a time limit gives up at it,
// leaves the queue, and nothing is handed to it afterwards. Each doze, with
// a time limit or without, sleeps no longer than the doze: a longer one
// would leave a freed mutex idle until the limit.
TEST_F(ForcedTest, OnOneCpuADozingSleeperOutlivesFailedWaitsAndKeepsItsTimeLimit) {
    if (!OnOneCpu("ForcedTest.OnOneCpuADozingSleeperOutlives*")) return;
    struct Row {
        int error;
        ULONG timeout;
        APIRET want;
    } rows[] = {{EINTR, SEM_INDEFINITE_WAIT, NO_ERROR},
                {EINVAL, SEM_INDEFINITE_WAIT, NO_ERROR},
                {ENOSYS, SEM_INDEFINITE_WAIT, NO_ERROR},
                {EINTR, 60000, NO_ERROR},
                {0, 20, ERROR_TIMEOUT}};
    for (const Row& row : rows) {
        g_forced.letWaiterGo = false;
        g_forced.waiterBackHeld = false;
        g_forced.failWaiterWith = 0;
        HMTX hmtx = 0;
        ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
        ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
        std::atomic<long> tid{0};
        std::atomic<bool> done{false};
        std::atomic<APIRET> rc{99};
        std::thread sleeper([&] {
            tid = CurrentTid();
            g_forced.heldWaiter = tid.load();
            rc = DosRequestMutexSem(hmtx, row.timeout);
            if (rc.load() == NO_ERROR) DosReleaseMutexSem(hmtx);
            done = true;
        });
        BringToDoze(hmtx, tid, &done);
        if (HasFatalFailure()) {
            g_forced.letWaiterGo = true;
            DosReleaseMutexSem(hmtx);
            sleeper.join();
            return;
        }
        // Dozing now (unless out of time already): its waits are doze waits
        // until it leaves.
        if (!done.load()) {
            int64_t doze = g_forced.lastWaitNanos.load();
            EXPECT_GT(doze, 0) << row.error;
            EXPECT_LE(doze, timing::kMutexDozeNanos) << row.error << " timeout " << row.timeout;
        }
        if (row.error != 0) {
            long waits = g_forced.waiterWaits.load();
            g_forced.failWaiterWith = row.error;
            // Failing while the mutex is still ours: it goes on waiting.
            EXPECT_TRUE(Eventually([&] { return g_forced.waiterWaits.load() >= waits + 2 || os::FutexPolling(); }));
            EXPECT_FALSE(done.load()) << row.error;
            ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        }
        EXPECT_TRUE(Eventually([&] { return done.load(); })) << row.error;
        sleeper.join();
        EXPECT_EQ(rc.load(), row.want) << row.error;
        EXPECT_EQ(OsTestMutexQueued(hmtx), 0u) << row.error;
        if (row.error == 0) {
            // Given up while ours: the next release frees it for anyone.
            ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
            EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
            EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        }
        g_forced.failWaiterWith = 0;
        os::g_futexPolling.store(false);  // for good in a process; not for the next row
        EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR) << row.error;
    }
}

// Released while the one waiting thread is still inside its request (woken,
// not yet back): the mutex is unowned, but closing it is refused, and the
// thread then gets it.
TEST_F(ForcedTest, ClosingAFreeMutexWithAThreadStillInsideItsRequestIsBusy) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    std::atomic<long> tid{0};
    std::atomic<APIRET> rc{99};
    std::thread waiter([&] {
        tid = CurrentTid();
        g_forced.heldWaiter = tid.load();
        rc = DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
        if (rc == NO_ERROR) {
            EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
        }
    });
    WaitUntilSleeping(tid);
    ASSERT_TRUE(g_forced.waiterInWait.load());
    ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    ASSERT_TRUE(Eventually([] { return g_forced.waiterBackHeld.load(); }));  // woken, held
    EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_SEM_BUSY);
    EXPECT_EQ(OsTestMutexWaiters(hmtx), 1u);
    g_forced.letWaiterGo = true;
    waiter.join();
    EXPECT_EQ(rc.load(), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

std::atomic<bool> g_closeAtDecision{false}, g_letCloseDecide{false};
std::atomic<int> g_looksDuringClose{0};
void HoldCloseDeciding(OsTestPoint point, ULONG, ULONG) {
    if (point == OSPOINT_EventCloseDeciding) {
        g_closeAtDecision = true;
        while (!g_letCloseDecide.load()) std::this_thread::yield();
    } else if (point == OSPOINT_AwaitingClose) {
        g_looksDuringClose++;
    }
}

// A waiter that comes in after a close has marked the event, while the close
// has not yet looked at the waiters, waits for its decision: the close then
// sees it and is refused, and the waiter waits on the event, still whole.
TEST_F(ForcedTest, AWaiterArrivingWhileACloseDecidesWaitsForTheDecision) {
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, false), NO_ERROR);
    g_closeAtDecision = false;
    g_letCloseDecide = false;
    g_looksDuringClose = 0;
    g_osTestPoint.store(HoldCloseDeciding);
    std::atomic<APIRET> closeRc{99}, waitRc{99};
    std::thread closer([&] { closeRc = DosCloseEventSem(hev); });
    ASSERT_TRUE(Eventually([] { return g_closeAtDecision.load(); }));
    std::thread waiter([&] { waitRc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT); });
    // It keeps looking at the mark instead of going on.
    EXPECT_TRUE(Eventually([] { return g_looksDuringClose.load() >= 3; }));
    EXPECT_EQ(waitRc.load(), 99u);
    g_letCloseDecide = true;
    closer.join();
    EXPECT_EQ(closeRc.load(), ERROR_SEM_BUSY);
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    waiter.join();
    EXPECT_EQ(waitRc.load(), NO_ERROR);
    g_osTestPoint.store(nullptr);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// The fairness bound, checked under load: each request that queued to sleep
// with n sleepers ahead of it gets the mutex after at most
// (kMutexMaxPassOver + 1) * (n + 1) - 1 acquisitions by others (one more
// for the holder that had taken it but not yet counted when it queued).
std::atomic<long> g_acquisitions{0};
thread_local long t_queuedAt = -1;
thread_local unsigned long t_ahead = 0;
void NoteQueued(OsTestPoint point, ULONG, ULONG ahead) {
    if (point != OSPOINT_MutexQueued) return;
    t_queuedAt = g_acquisitions.load();
    t_ahead = ahead;
}

TEST_P(SyncTest, EveryQueuedRequestIsServedWithinTheBound) {
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, false), NO_ERROR);
    g_acquisitions = 0;
    g_osTestPoint.store(NoteQueued);
    const int kThreads = 6, kRounds = 4000;
    std::atomic<long> queued{0}, worst{0}, over{0};
    std::atomic<int> started{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // All at once, and now and then held until another waits: on a
            // loaded machine the threads could otherwise run one after
            // another, and nobody would queue.
            started++;
            while (started.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                t_queuedAt = -1;
                ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
                long now = g_acquisitions.load();
                if (t_queuedAt >= 0) {
                    long others = now - t_queuedAt;
                    long bound = static_cast<long>((os::kMutexMaxPassOver + 1) * (t_ahead + 1));
                    if (others > bound) over++;
                    long w = worst.load();
                    while (others > w && !worst.compare_exchange_weak(w, others)) {
                    }
                    queued++;
                }
                g_acquisitions.store(now + 1);
                if (i % 16 == 0)  // let others queue
                    while (OsTestMutexWaiters(hmtx) == 0 && done.load() < kThreads - 1) std::this_thread::yield();
                ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
            }
            done++;
        });
    }
    for (auto& t : threads) t.join();
    g_osTestPoint.store(nullptr);
    EXPECT_GT(queued.load(), 0);
    EXPECT_EQ(over.load(), 0) << "worst " << worst.load() << " of " << queued.load() << " queued";
    EXPECT_EQ(g_acquisitions.load(), static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Spin, SyncTest,
                         ::testing::Values(SpinMode{"NoSpin", 0}, SpinMode{"Spin", kDefaultBudget}),
                         [](const ::testing::TestParamInfo<SpinMode>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
