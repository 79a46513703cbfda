// A forked child waited for: one that hangs fails the test instead of
// stalling it. (Regina turns catchable signals into a HALT, so a child
// cannot time itself out.)
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's wait status; after a minute it is killed, and the status
// says so (killed by SIGKILL), which no check takes for a pass.
inline int WaitBounded(pid_t pid) {
    int status = 0;
    for (int ms = 0; ms < 60000; ms += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace
