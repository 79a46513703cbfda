// walk-bench: what a session's list, dump and status of many variables
// cost the session's other callers.
//
//   walk-bench [-n VARIABLES] [-p PREFIX]
//
// -p puts PREFIX before each command (e.g. "taskset -c 2"), to tell the
// server's own share of the caller's wait from that of the CPUs the
// command takes from it.
//
// Starts a session server in a directory of its own, loads VARIABLES
// (default 10^6) variables into it, and runs a caller process that sets
// and fetches a variable of its own in a loop, through the package, all
// along. For each command (none, list, dump, status) it prints the
// command's time and the caller's longest call and call count while it ran.
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "package/frame.h"
#include "call/result_string.h"
#include "session/client/client.h"

#ifndef ZODER_SESSION_BIN
#error "ZODER_SESSION_BIN and ZODER_LIB_DIR must be defined"
#endif

namespace {

std::string Zs(const char* args) { return std::string(ZODER_SESSION_BIN) + " " + args; }

// The caller: set and fetch until told; at each 'b' starts a phase, at
// each 'e' writes the phase's longest call (s) and its count of calls.
[[noreturn]] void Caller(int control, int report) {
    setenv("ZODER_SESSION", "walk", 1);
    ModuleEntry(0, 0);
    // The choice a package call makes first; without it every call below
    // would be answered as if the session could not be reached.
    if (!SessionSelected()) _exit(1);
    char buf[kResultBufferSize];
    char name[] = "CALLER";
    char value[] = "v";
    double longest = 0;
    long calls = 0;
    for (;;) {
        pollfd p{control, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            char c;
            if (read(control, &c, 1) != 1 || c == 'q') _exit(0);
            if (c == 'e') {
                double out[2] = {longest, static_cast<double>(calls)};
                if (write(report, out, sizeof out) != sizeof out) _exit(1);
            }
            longest = 0;
            calls = 0;
        }
        RXSTRING argv[2];
        MAKERXSTRING(argv[0], name, sizeof name - 1);
        MAKERXSTRING(argv[1], value, 1);
        RXSTRING result;
        MAKERXSTRING(result, buf, sizeof buf);
        double t = Now();
        SessionCall(kRequestValue, calls % 2 == 0 ? 2 : 1, argv, &result);
        double took = Now() - t;
        if (took > longest) longest = took;
        ++calls;
    }
}

}  // namespace

int main(int argc, char** argv) {
    long n = 1000000;
    std::string prefix;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "-n") == 0)
            n = std::atol(argv[i + 1]);
        else if (i + 1 < argc && std::strcmp(argv[i], "-p") == 0)
            prefix = std::string(argv[i + 1]) + " ";
        else
            return std::fprintf(stderr, "usage: walk-bench [-n VARIABLES] [-p PREFIX]\n"), 2;
    }
    char dir[] = "/tmp/walk-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("REGINA_ADDON_DIR", ZODER_LIB_DIR, 1);
    std::string dump = std::string(dir) + "/seed";
    FILE* f = std::fopen(dump.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "zoder-session-dump 2\n");
    for (long i = 0; i < n; ++i) {
        char key[32];
        int k = std::snprintf(key, sizeof key, "K.%ld", i);
        std::fprintf(f, "var %d 8\n%s\nvalue-%02ld\n", k, key, i % 100);
    }
    std::fprintf(f, "end %ld consistent\n", n);
    std::fclose(f);
    if (std::system(Zs("start -s walk >/dev/null").c_str()) != 0) return 1;
    double t = Now();
    int loaded = std::system(Zs(("load -s walk <" + dump).c_str()).c_str());
    std::printf("walk-bench: %ld variables loaded in %.2f s (status %d)\n", n, Now() - t, loaded);
    unlink(dump.c_str());
    int control[2], report[2];
    if (pipe(control) != 0 || pipe(report) != 0) return 1;
    pid_t caller = fork();
    if (caller == 0) Caller(control[0], report[1]);
    std::printf("%-8s %12s %22s %14s\n", "command", "its time ms", "caller's longest us", "caller calls");
    const char* cases[][2] = {{"none", "true"},
                              {"list", "list -s walk >/dev/null"},
                              {"dump", "dump -s walk >/dev/null 2>&1"},
                              {"status", "status -s walk >/dev/null"}};
    for (auto& c : cases) {
        for (int round = 0; round < 3; ++round) {
            if (write(control[1], "b", 1) != 1) return 1;
            std::string cmd = std::strcmp(c[1], "true") == 0 ? "sleep 0.2" : prefix + Zs(c[1]);
            double start = Now();
            int status = std::system(cmd.c_str());
            double took = Now() - start;
            double out[2];
            if (write(control[1], "e", 1) != 1 || read(report[0], out, sizeof out) != sizeof out) return 1;
            std::printf("%-8s %12.1f %22.1f %14.0f%s\n", c[0], took * 1e3, out[0] * 1e6, out[1],
                        status == 0 ? ""
                        : std::strcmp(c[0], "dump") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 5
                            ? "  (the session changed meanwhile: the caller's sets)"
                            : "  (command failed)");
        }
    }
    if (write(control[1], "q", 1) != 1) return 1;
    int callerStatus = 0;
    waitpid(caller, &callerStatus, 0);
    // The caller's value is in the session only if its calls reached it.
    int reached = std::system(Zs("get -s walk CALLER >/dev/null").c_str());
    if (callerStatus != 0 || reached != 0) std::printf("walk-bench: FAILED: the caller's calls did not reach the session\n");
    if (std::system(Zs("stop -s walk").c_str()) != 0) std::fprintf(stderr, "walk-bench: the stop failed\n");
    std::string zdir = std::string(dir) + "/zoder";
    rmdir(zdir.c_str());
    rmdir(dir);
    return 0;
}
