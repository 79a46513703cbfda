// Processes of one session on two CPUs share the session's turns: each
// gets its calls through with its own values, also after a process was
// killed while holding a turn, while every turn is held and never given
// back (a wait for one ends), after the turn page was scribbled over, and
// in children forked while their parent's threads are mid-call. Run under
// zoder-session run.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "package/frame.h"
#include "tests/session/host_calls.h"
#include "platform/os_futex.h"
#include "session/policy.h"
#include "session/transport/turns.h"

namespace {

int g_failures = 0;

void Fail(const char* what) {
    std::printf("FAIL %s\n", what);
    ++g_failures;
}

// n processes, each churning its own key, then leaving its last value; false
// when one saw a wrong value or its last value is not in the session.
bool Processes(const std::string& tag, int n, int calls) {
    std::vector<pid_t> pids;
    for (int p = 0; p < n; ++p) {
        pid_t pid = fork();
        if (pid == 0) _exit(Churn(tag + std::to_string(p), calls) == 0 ? 0 : 1);
        if (pid > 0) pids.push_back(pid);
    }
    bool ok = static_cast<int>(pids.size()) == n;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    for (int p = 0; p < n; ++p) {
        std::string who = tag + std::to_string(p);
        ok = ok && Call(ZodErValue, {who}) == who + ":" + std::to_string(calls - 1);
    }
    return ok;
}

// The longest sleep asked for on the turn page's word, and how many.
std::atomic<const void*> g_turnWord{nullptr};
std::atomic<int64_t> g_longestTurnSleep{0};
std::atomic<int> g_turnSleeps{0};
long RecordingFutex(const void* word, int op, uint32_t val, const timespec* rel) {
    if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT && word == g_turnWord.load() && rel != nullptr) {
        int64_t ns = static_cast<int64_t>(rel->tv_sec) * 1000000000 + rel->tv_nsec;
        int64_t was = g_longestTurnSleep.load();
        while (ns > was && !g_longestTurnSleep.compare_exchange_weak(was, ns)) {
        }
        g_turnSleeps++;
    }
    return os::SystemFutex(word, op, val, rel);
}

// Every turn held, its leases kept fresh, as by holders that never let go:
// a caller waits for a turn at most 1 ms (kTurnGiveUpNanos), then
// sleeps for its answer, and its calls go through.
void TurnsNeverGivenBack(TurnPage* page) {
    std::atomic<bool> stop{false}, held{false};
    std::thread holder([&] {
        while (!stop.load()) {
            uint64_t now = os::MonotonicNanos();
            for (unsigned i = 0; i < kTurnSlots; ++i)
                page->slot[i].store((now + timing::kTurnLeaseNanos / 2) & ~uint64_t{1});
            held = true;
            usleep(1000);
        }
    });
    while (!held.load()) usleep(100);
    g_turnWord = &page->word;
    os::g_futexCall = RecordingFutex;
    int wrong = Churn("HELD", 200);
    os::g_futexCall = os::SystemFutex;
    stop = true;
    holder.join();
    for (unsigned i = 0; i < kTurnSlots; ++i) page->slot[i].store(0);
    if (wrong != 0) Fail("calls while every turn was held saw wrong values");
    if (g_turnSleeps.load() == 0) Fail("no call waited for a turn while every turn was held");
    if (g_longestTurnSleep.load() > static_cast<int64_t>(timing::kNanosPerMilli)) {
        std::printf("FAIL a wait for a turn slept %lld ns\n", static_cast<long long>(g_longestTurnSleep.load()));
        ++g_failures;
    }
}

// Waits (up to a limit far beyond any lease) until this process gets a
// session turn: the page's turns are not lost for good.
bool TurnComesBack(TurnLease* held) {
    for (int i = 0; i < 1000; ++i) {  // each refused wait lasts a give-up time
        TurnLease lease;
        Turn t = TurnTake(true, &lease);
        if (t == kTurnHeld) {
            if (held != nullptr) *held = lease;
            TurnGive(lease);
            return lease.page != nullptr;
        }
        if (t == kTurnNone) return false;
    }
    return false;
}

}  // namespace

int main() {
    ConfineToTwo();
    if (ModuleEntry(0, 0) != 1) return 1;
    Call(ZodErValue, {"FIRST", "1"});  // this process's first call takes its page
    bool turns = os::SpinAllowed() && os::UsableCpus() > 1;
    TurnLease mine;
    if (!turns) {
        std::printf("one CPU: nobody spins, so no turns are taken\n");
    } else if (!TurnComesBack(&mine)) {
        Fail("no session turn for a client that has the page");
        turns = false;
    }

    if (!Processes("P", 8, 3000)) Fail("processes of one session saw wrong values");

    if (turns) {
        // A process killed while it holds every turn there is (a lease of
        // its own past its end would be taken over, by itself too).
        int ready[2];
        if (pipe(ready) != 0) return 1;
        pid_t holder = fork();
        if (holder == 0) {
            Call(ZodErValue, {"HOLDER", "1"});
            char ok = 'n';
            std::vector<TurnLease> leases(static_cast<size_t>(os::UsableCpus() - 1));
            size_t held = 0;
            for (TurnLease& l : leases) held += TurnTake(true, &l) == kTurnHeld && l.page != nullptr;
            if (held == leases.size()) ok = 'y';
            ssize_t w = write(ready[1], &ok, 1);
            (void)w;
            pause();
            _exit(0);
        }
        char got = 0;
        if (holder < 0 || read(ready[0], &got, 1) != 1 || got != 'y') Fail("a child could not take the turns");
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        close(ready[0]);
        close(ready[1]);
        if (!Processes("K", 4, 2000)) Fail("processes after a turn holder was killed saw wrong values");
        if (!TurnComesBack(nullptr)) Fail("a killed holder's turn never came back");

        TurnsNeverGivenBack(mine.page);
        if (!TurnComesBack(nullptr)) Fail("the turns never came back after being held");

        // The page scribbled over: with bytes no lease has, with leases
        // that look held by nobody alive, and with leases from the future
        // (no lease ends that late), not handed over.
        for (int pattern = 0; pattern < 4; ++pattern) {
            TurnPage* page = mine.page;
            if (pattern == 0) std::memset(static_cast<void*>(page), 0xff, kTurnPageSize);
            if (pattern == 1) {
                uint64_t now = os::MonotonicNanos();
                for (unsigned i = 0; i < kTurnSlots; ++i)
                    page->slot[i].store((now + timing::kTurnLeaseNanos - 1000) & ~uint64_t{1});
                page->waiters.store(7);
                page->waiterSeen.store(now);
                page->stretch.store(now);
            }
            if (pattern == 2) {
                unsigned char* bytes = reinterpret_cast<unsigned char*>(page);
                for (size_t i = 0; i < kTurnPageSize; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
            }
            if (pattern == 3) {
                uint64_t later = os::MonotonicNanos() + 3600 * timing::kNanosPerSecond;
                for (unsigned i = 0; i < kTurnSlots; ++i) page->slot[i].store(later & ~uint64_t{3});
            }
            std::string tag = "S" + std::to_string(pattern) + "_";
            if (!Processes(tag, 4, 2000)) Fail("processes after the page was scribbled saw wrong values");
            if (!TurnComesBack(nullptr)) Fail("the turns never came back after the page was scribbled");
        }
    }

    // Children forked while this process's threads are mid-call.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&wrong, t] { wrong += Churn("T" + std::to_string(t), 3000); });
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        usleep(2000);
        pid_t pid = fork();
        if (pid == 0) {
            int bad = Churn("C" + std::to_string(c), 500);
            bool back = !turns || TurnComesBack(nullptr);  // its own page, none of its parent's turns
            _exit(bad == 0 && back ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a child forked mid-call saw wrong values");
    }
    for (std::thread& t : threads) t.join();
    if (wrong != 0) Fail("threads beside the forks saw wrong values");
    if (g_failures == 0) std::printf("session page: all passed\n");
    return g_failures;
}
