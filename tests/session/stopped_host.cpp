// A caller of a session whose server is stopped (SIGSTOP) spends no CPU
// spinning or yielding on it: it sleeps until the server runs again. On two
// CPUs, in real processes: the server a child of this host, the caller
// another, which first makes calls that the running server answers (so that
// it would spin again), then one while the server is stopped; the caller
// measures the CPU time of that call by its own rusage. The median over the
// rounds stays under kRegionSpinNanos, the longest a caller may spin on a
// server that runs.
// Usage: stopped_host
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/frame.h"
#include "session/policy.h"
#include "package/session_start.h"
#include "session/server/server.h"
#include "session/transport/socket_path.h"

namespace {

constexpr int kRounds = 21;

char g_dir[sizeof(sockaddr_un::sun_path)];
char g_socket[sizeof(sockaddr_un::sun_path)];

std::string Call(std::vector<std::string> args) {
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) MAKERXSTRING(argv[i], &args[i][0], args[i].size());
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = ZodErValue(const_cast<char*>("ZODERVALUE"), static_cast<ULONG>(argv.size()), argv.data(),
                           nullptr, &result);
    std::string out = rc != 0 ? "<40>" : std::string(result.strptr, result.strlength);
    if (result.strptr != buffer) RexxFreeMemory(result.strptr);
    return out;
}

long ThreadCpuMicros() {
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

pid_t StartServer() {
    unlink(g_socket);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_socket, sizeof addr.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        std::printf("FAIL cannot listen on %s\n", g_socket);
        std::exit(1);
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (!SessionServerStart(fd, true)) _exit(3);
        SessionServerAwaitStop();
        _exit(0);
    }
    close(fd);
    return pid;
}

// The caller: for each round, calls answered by the running server, then
// "r" on out, and at "g" on in the measured call; its CPU microseconds on out.
[[noreturn]] void Caller(int in, int out) {
    if (ModuleEntry(0, 0) != 1) _exit(90);
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 8; ++i)
            if (Call({"A", std::to_string(i)}) != (r == 0 && i == 0 ? "ERROR:" : "")) _exit(91);
        char c;
        if (write(out, "r", 1) != 1 || read(in, &c, 1) != 1) _exit(92);
        long before = ThreadCpuMicros();
        std::string got = Call({"A"});
        long used = ThreadCpuMicros() - before;
        if (got != "7") _exit(93);
        if (write(out, &used, sizeof used) != static_cast<ssize_t>(sizeof used)) _exit(94);
    }
    _exit(0);
}

// Blocked in the kernel (state S): the call waits asleep.
bool Sleeping(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    return p != nullptr && p[1] == ' ' && p[2] == 'S';
}

}  // namespace

int main() {
    cpu_set_t mask, two;
    sched_getaffinity(0, sizeof mask, &mask);
    if (CPU_COUNT(&mask) < 2) {
        std::printf("one CPU: nothing spins there; skipped\nstopped: all passed\n");
        return 0;
    }
    CPU_ZERO(&two);
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++c)
        if (CPU_ISSET(c, &mask)) CPU_SET(c, &two);
    sched_setaffinity(0, sizeof two, &two);  // the server and the caller with it
    const char* tmp = std::getenv("ZODER_TEST_TMP");
    std::string base = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/stopped.XXXXXX";
    std::vector<char> scratch(base.begin(), base.end());
    scratch.push_back('\0');
    if (mkdtemp(scratch.data()) == nullptr) {
        std::printf("FAIL no scratch directory\n");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", scratch.data(), 1);
    setenv("ZODER_SESSION", "stopped", 1);
    SessionEnvironmentRead();  // as the package's load does
    if (SessionDirectory(g_dir, sizeof g_dir, true) != kDirOk ||
        !SessionFilePath(g_dir, "stopped", ".sock", g_socket, sizeof g_socket)) {
        std::printf("FAIL no socket directory\n");
        return 1;
    }
    pid_t server = StartServer();
    int go[2], back[2];
    if (pipe(go) != 0 || pipe(back) != 0) return 1;
    std::fflush(stdout);
    pid_t caller = fork();
    if (caller == 0) {
        close(go[1]);
        close(back[0]);
        Caller(go[0], back[1]);
    }
    close(go[0]);
    close(back[1]);
    int failures = 0;
    std::vector<long> used;
    for (int r = 0; r < kRounds; ++r) {
        char c;
        if (read(back[0], &c, 1) != 1) break;
        int status = 0;
        if (kill(server, SIGSTOP) != 0 || waitpid(server, &status, WUNTRACED) != server || !WIFSTOPPED(status)) {
            std::printf("FAIL the server did not stop\n");
            ++failures;
            break;
        }
        if (write(go[1], "g", 1) != 1) break;
        // Until the caller sleeps for its answer (a state, not a time).
        while (!Sleeping(caller)) {
            int st = 0;
            if (waitpid(caller, &st, WNOHANG) == caller) break;
            timespec pause{0, 20000};  // asleep: a yield here would hand the caller our CPU time
            nanosleep(&pause, nullptr);
        }
        kill(server, SIGCONT);
        long us = 0;
        if (read(back[0], &us, sizeof us) != static_cast<ssize_t>(sizeof us)) break;
        used.push_back(us);
    }
    int status = 0;
    waitpid(caller, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || used.size() != static_cast<size_t>(kRounds)) {
        std::printf("FAIL the caller ended with status %d after %zu rounds\n", status, used.size());
        ++failures;
    } else {
        std::sort(used.begin(), used.end());
        long median = used[used.size() / 2];
        std::printf("CPU of a call to a stopped server: median %ld us, least %ld, most %ld\n", median,
                    used.front(), used.back());
        if (median * 1000 >= static_cast<long>(timing::kRegionSpinNanos)) {
            std::printf("FAIL the caller spent %ld us of CPU on a stopped server\n", median);
            ++failures;
        }
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    unlink(g_socket);
    rmdir(g_dir);
    rmdir(scratch.data());
    if (failures == 0) std::printf("stopped: all passed\n");
    return failures == 0 ? 0 : 1;
}
