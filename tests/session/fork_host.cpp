// A host that forks while its threads use the session: the child's calls
// must go over connections of its own, never its parent's, so every value
// either side fetches is the one it set. Run under zoder-session run.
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
    if (ModuleEntry(0, 0) != 1) return 1;
    int failures = 0;
    Call(ZodErValue, {"PARENT", "p"});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&wrong, t] { wrong += Churn("T" + std::to_string(t), 3000, 700); });
    // Forks while the threads are mid-call, each child churning in turn.
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            int bad = Call(ZodErValue, {"PARENT"}) == "p" ? 0 : 1;
            bad += Churn("C" + std::to_string(c), 2000, 700);
            Call(ZodErValue, {"CHILD" + std::to_string(c), "done"});
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
        usleep(1000);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("FAIL a forked child saw wrong values\n");
            ++failures;
        }
    }
    for (std::thread& t : threads) t.join();
    if (wrong != 0) {
        std::printf("FAIL the parent's threads saw %d wrong values\n", wrong.load());
        ++failures;
    }
    for (int c = 0; c < 4; ++c) {
        if (Call(ZodErValue, {"CHILD" + std::to_string(c)}) != "done") {
            std::printf("FAIL child %d's value not in the session\n", c);
            ++failures;
        }
    }
    if (failures == 0) std::printf("fork: all passed\n");
    return failures;
}
