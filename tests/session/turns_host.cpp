// A host confined to two CPUs whose threads outnumber those that may spin
// for a session's answer: every thread still gets its calls through with
// its own values, and children forked while the threads are mid-call (a
// turn perhaps held by one of them) make their own calls. Run under
// zoder-session run.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "package/frame.h"
#include "tests/session/host_calls.h"

int main() {
    ConfineToTwo();
    if (ModuleEntry(0, 0) != 1) return 1;
    int failures = 0;
    constexpr int kThreads = 14;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&wrong, t] { wrong += Churn("T" + std::to_string(t), 4000); });
    std::vector<pid_t> children;
    for (int c = 0; c < 6; ++c) {
        usleep(2000);
        pid_t pid = fork();
        if (pid == 0) {
            int bad = Churn("C" + std::to_string(c), 500);
            Call(ZodErValue, {"CHILD" + std::to_string(c), "done"});
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("FAIL a child forked mid-call saw wrong values\n");
            ++failures;
        }
    }
    for (std::thread& t : threads) t.join();
    if (wrong != 0) {
        std::printf("FAIL the threads saw %d wrong values\n", wrong.load());
        ++failures;
    }
    for (int t = 0; t < kThreads; ++t) {
        if (Call(ZodErValue, {"T" + std::to_string(t)}) != "T" + std::to_string(t) + ":3999") {
            std::printf("FAIL thread %d's last value not in the session\n", t);
            ++failures;
        }
    }
    for (int c = 0; c < 6; ++c) {
        if (Call(ZodErValue, {"CHILD" + std::to_string(c)}) != "done") {
            std::printf("FAIL child %d's value not in the session\n", c);
            ++failures;
        }
    }
    if (failures == 0) std::printf("turns: all passed\n");
    return failures;
}
