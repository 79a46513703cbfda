// The session region's answer word between two real processes: the client
// sleeps on it in a mapping it shares with the server, so the server's wake
// must be the shared futex wake (a process-private one finds no sleeper in
// another process, which then sees its answer only at its next slice).
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/os_futex.h"
#include "session/transport/waits.h"

namespace {

// The wakes this process makes on the answer word: their operation and what
// the kernel said (how many it woke).
std::atomic<const void*> g_answerWord{nullptr};
std::atomic<int> g_lastWakeOp{-1};
std::atomic<long> g_lastWoken{-1};
long RecordingWake(const void* word, int op, uint32_t val, const timespec* rel) {
    long rc = os::SystemFutex(word, op, val, rel);
    if ((op & FUTEX_CMD_MASK) == FUTEX_WAKE && word == g_answerWord.load()) {
        g_lastWakeOp = op;
        g_lastWoken = rc;
    }
    return rc;
}

TEST(SessionChannel, TheServersWakeReachesAClientAsleepInAnotherProcess) {
    void* shared = mmap(nullptr, sizeof(RegionControl), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    RegionControl* ctl = new (shared) RegionControl{};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const uint32_t seq = 1;
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Straight to sleep: no spin, no turn.
        RegionSpin spin;
        spin.backOff.skip = 1000;
        RegionWait w = RegionAwaitAnswer(sv[1], ctl, seq, &spin);
        _exit(w == kRegionAnswered && ctl->answerRc == 7 ? 0 : 10 + static_cast<int>(w));
    }
    g_answerWord = &ctl->ansSeq;
    os::g_futexCall = RecordingWake;
    // Wakes before the answer only make the client look and sleep again;
    // one of them finds it asleep, once it sleeps on the word we share.
    while (ctl->clientSleeping.load() == 0) sched_yield();
    bool reached = false;
    uint64_t limit = os::MonotonicNanos() + 30ull * 1000000000;
    while (!reached && os::MonotonicNanos() < limit) {
        RegionWakeClient(ctl);
        if ((g_lastWakeOp.load() & FUTEX_PRIVATE_FLAG) != 0) {
            ADD_FAILURE() << "a process-private wake";
            break;
        }
        reached = g_lastWoken.load() == 1;
        if (!reached) sched_yield();
    }
    EXPECT_TRUE(reached) << "no wake ever found the client asleep";
    ctl->answerRc = 7;
    ctl->ansSeq.store(seq, std::memory_order_seq_cst);
    RegionWakeClient(ctl);
    os::g_futexCall = os::SystemFutex;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(sv[0]);
    close(sv[1]);
    munmap(shared, sizeof(RegionControl));
}

}  // namespace
