// session-bench: what a session call costs against a raw round trip of the
// same bytes over a Unix-domain socket, in one run.
//
//   session-bench [-r ROUNDS] [-c CASE]
//
// -c runs only the parts whose label begins with CASE ("fetch, 1 MiB",
// "set", "processes", "idle"): for profiling one of them.
//
//  1. starts a session server (zoder-session start) in a directory of its
//     own, and a raw echo process on a socket pair: the echo reads a
//     request of the session request's size and answers with the answer's
//     size, so both carry the same bytes between two processes;
//  2. set and short fetch, 4 KiB and 1 MiB set and fetch, session and raw in
//     interleaved rounds (median of rounds, per call or MB/s), beside the
//     same calls on this process's own variables (which include the
//     pool's own cost, paid by the session's server as well);
//  3. 1 and 8 client processes at once, for the total rate of set+fetch;
//  4. the server's CPU time over 2 idle seconds;
//  5. 100 regina processes at once that each make one call, against 100
//     that load the package and make none.
#define INCL_RXSHV
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "shr/session_protocol.h"
#include "shr/shared_functions.h"

#ifndef ZODER_SESSION_BIN
#error "ZODER_SESSION_BIN, ZODER_LIB_DIR and REGINA_PROGRAM must be defined"
#endif

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

APIRET InProcess(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    return ShrLocalValue(argc, argv, pResult);
}

// One package call, as the interpreter makes it: the arguments point at the
// caller's strings, the result is looked at where it landed. The result's
// length, or SIZE_MAX for error 40; *text gets its bytes when asked.
size_t Call(ExternalFunction* f, const std::string& name, const std::string* value = nullptr,
            std::string* text = nullptr) {
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>(name.data()), name.size());
    if (value != nullptr) MAKERXSTRING(argv[1], const_cast<char*>(value->data()), value->size());
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = f(const_cast<char*>("ZODERVALUE"), value != nullptr ? 2 : 1, argv, nullptr, &result);
    size_t length = rc != 0 ? SIZE_MAX : result.strlength;
    if (text != nullptr) text->assign(rc != 0 ? "<40>" : std::string(result.strptr, result.strlength));
    if (result.strptr != buffer) RexxFreeMemory(result.strptr);
    return length;
}

// Sizes of a request and its answer on the wire.
size_t Framed(size_t len) {
    return len + kFrameHeaderSize * ((len + kMaxFramePayload - 1) / kMaxFramePayload);
}
size_t RequestBytes(size_t nameLen, const std::string* value) {
    return kFrameHeaderSize + 2 + kArgFieldSize * (value ? 2 : 1) + Framed(nameLen) +
           (value ? Framed(value->size()) : 0);
}
size_t AnswerBytes(size_t len) { return kFrameHeaderSize + kAnswerHeadPayload + Framed(len); }

// The raw echo: each message starts with the request's and the answer's size.
void Echo(int fd) {
    std::vector<char> buf(4 << 20);
    for (;;) {
        unsigned long sizes[2];
        if (recv(fd, sizes, sizeof sizes, MSG_WAITALL) != sizeof sizes) _exit(0);
        size_t got = sizeof sizes;
        while (got < sizes[0]) {
            ssize_t n = recv(fd, buf.data(), std::min(buf.size(), sizes[0] - got), 0);
            if (n <= 0) _exit(0);
            got += static_cast<size_t>(n);
        }
        if (send(fd, buf.data(), sizes[1], 0) != static_cast<ssize_t>(sizes[1])) _exit(0);
    }
}

void RawTrip(int fd, size_t req, size_t resp, std::vector<char>& buf) {
    unsigned long sizes[2] = {req, resp};
    std::memcpy(buf.data(), sizes, sizeof sizes);
    send(fd, buf.data(), req, 0);
    recv(fd, buf.data(), resp, MSG_WAITALL);
}

// -c CASE chooses the parts whose label begins with CASE.
bool Chosen(const char* only, const char* label) {
    return only == nullptr || std::strncmp(label, only, std::strlen(only)) == 0;
}

struct Case {
    const char* label;
    size_t valueLen;
    bool set;
};

int Spawn100(const char* program) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 100; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(REGINA_PROGRAM, "regina", program, static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    int bad = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    return bad;
}

double ServerCpuSeconds(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state is field 3; utime 14, stime 15.
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Stops the server and removes its directory; status is main's.
int Finish(const char* dir, int status) {
    std::string stop = std::string(ZODER_SESSION_BIN) + " stop -s bench";
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "session-bench: the stop failed\n");
    std::string zdir = std::string(dir) + "/zoder";
    rmdir(zdir.c_str());
    rmdir(dir);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    const char* only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-r") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "-c") == 0)
            only = argv[i + 1];
        else
            return std::fprintf(stderr, "usage: session-bench [-r ROUNDS] [-c CASE]\n"), 2;
    }
    if (argc % 2 == 0) return std::fprintf(stderr, "usage: session-bench [-r ROUNDS] [-c CASE]\n"), 2;
    char dir[] = "/tmp/session-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("REGINA_ADDON_DIR", ZODER_LIB_DIR, 1);
    std::string start = std::string(ZODER_SESSION_BIN) + " start -s bench >/dev/null";
    if (std::system(start.c_str()) != 0) return 1;
    setenv("ZODER_SESSION", "bench", 1);
    ModuleEntry(0, 0);

    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        Echo(pair[1]);
    }
    close(pair[1]);
    std::vector<char> buf(4 << 20);

    Case cases[] = {{"set, short", 8, true},      {"fetch, short", 8, false},
                    {"set, 4 KiB", 4096, true},   {"fetch, 4 KiB", 4096, false},
                    {"set, 1 MiB", 1 << 20, true}, {"fetch, 1 MiB", 1 << 20, false}};
    std::printf("%-14s %12s %12s %8s %12s\n", "", "session", "raw socket", "ratio", "in-process");
    for (const Case& c : cases) {
        if (!Chosen(only, c.label)) continue;
        std::string value(c.valueLen, 'v');
        std::string name = "BENCH" + std::to_string(c.valueLen);
        Call(ZodErValue, name, &value);
        int iterations = c.valueLen > 100000 ? 200 : 5000;
        std::vector<double> session, raw, local;
        Call(InProcess, name, &value);
        size_t req = RequestBytes(name.size(), c.set ? &value : nullptr);
        size_t resp = AnswerBytes(c.set ? 0 : c.valueLen);
        for (int r = 0; r < rounds; ++r) {
            double t0 = Now();
            for (int i = 0; i < iterations; ++i) {
                if (c.set)
                    Call(ZodErValue, name, &value);
                else if (Call(ZodErValue, name) != c.valueLen)
                    return std::printf("wrong value\n"), Finish(dir, 1);
            }
            double t1 = Now();
            for (int i = 0; i < iterations; ++i) RawTrip(pair[0], req, resp, buf);
            double t2 = Now();
            for (int i = 0; i < iterations; ++i) {
                if (c.set)
                    Call(InProcess, name, &value);
                else
                    Call(InProcess, name);
            }
            double t3 = Now();
            session.push_back((t1 - t0) / iterations);
            raw.push_back((t2 - t1) / iterations);
            local.push_back((t3 - t2) / iterations);
        }
        double s = Median(session), w = Median(raw), l = Median(local);
        // Time per call for short values, speed (ratio raw/session) for a MiB.
        double mb = static_cast<double>(c.valueLen) / 1e6;
        if (c.valueLen < 100000)
            std::printf("%-14s %9.1f us %9.1f us %8.2f %9.1f us\n", c.label, s * 1e6, w * 1e6,
                        s / w, l * 1e6);
        else
            std::printf("%-14s %7.0f MB/s %7.0f MB/s %8.2f %7.0f MB/s\n", c.label, mb / s, mb / w,
                        w / s, mb / l);
    }
    close(pair[0]);
    waitpid(echo, nullptr, 0);

    // Processes at once: the rate of all together.
    for (int procs : {1, 8, 1, 8}) {
        if (!Chosen(only, "processes")) break;
        const int n = 20000;
        double t0 = Now();
        std::vector<pid_t> pids;
        for (int p = 0; p < procs; ++p) {
            pid_t pid = fork();
            if (pid == 0) {
                std::string name = "P" + std::to_string(p);
                for (int i = 0; i < n; ++i) {
                    std::string want = std::to_string(i), got;
                    Call(ZodErValue, name, &want);
                    Call(ZodErValue, name, nullptr, &got);
                    if (got != want) _exit(1);
                }
                _exit(0);
            }
            pids.push_back(pid);
        }
        int bad = 0;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
        }
        double t = Now() - t0;
        std::printf("%d process%s: %8.0f calls/s%s\n", procs, procs == 1 ? "  " : "es",
                    2.0 * n * procs / t, bad ? " (FAILED)" : "");
    }

    if (!Chosen(only, "idle")) return Finish(dir, 0);
    // Idle server.
    std::string status = std::string(ZODER_SESSION_BIN) + " status -s bench";
    FILE* p = popen(status.c_str(), "r");
    char line[256] = "";
    if (p != nullptr && std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    if (p != nullptr) pclose(p);
    long pid = 0;
    const char* at = std::strstr(line, "pid ");
    if (at != nullptr) pid = std::atol(at + 4);
    double c0 = ServerCpuSeconds(pid);
    sleep(2);
    double c1 = ServerCpuSeconds(pid);
    std::printf("server idle: %.2f s CPU in 2 s\n", c1 - c0);

    // 100 processes at once, with one call each and with none.
    std::string none = std::string(dir) + "/none.rexx", one = std::string(dir) + "/one.rexx";
    FILE* f = std::fopen(none.c_str(), "w");
    std::fputs("call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'\ncall ZolLoadFuncs\nexit 0\n", f);
    std::fclose(f);
    f = std::fopen(one.c_str(), "w");
    std::fputs("call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'\ncall ZolLoadFuncs\n"
               "call ZodErValue 'X', 1\nexit 0\n", f);
    std::fclose(f);
    std::vector<double> tNone, tOne;
    int bad = 0;
    for (int r = 0; r < 5; ++r) {
        double t0 = Now();
        bad += Spawn100(none.c_str());
        double t1 = Now();
        bad += Spawn100(one.c_str());
        double t2 = Now();
        tNone.push_back(t1 - t0);
        tOne.push_back(t2 - t1);
    }
    std::printf("100 processes: %.0f ms with one call each, %.0f ms with none (%.2f)%s\n",
                Median(tOne) * 1e3, Median(tNone) * 1e3, Median(tOne) / Median(tNone),
                bad ? " (FAILED)" : "");

    std::remove(none.c_str());
    std::remove(one.c_str());
    return Finish(dir, 0);
}
