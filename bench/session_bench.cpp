// session-bench: what a session call costs against a raw round trip of the
// same bytes over a Unix-domain socket, and how the total goes with more
// callers, in one run.
//
//   session-bench [-r ROUNDS] [-c CASE] [-d MILLIS] [-n VARIABLES] [-p CPU,CPU] [-k N] [-K SYNC] [-t] [-a]
//
// -K SYNC: the session kept (zoder-session start --keep, --sync SYNC).
//
// -c runs only the parts whose label begins with CASE ("fetch, 1 MiB",
// "set", "threads", "processes", "two sessions", "busy loop", "idle
// connections", "status", "idle"): for profiling one of them; -k N runs
// the many-caller parts with N callers (of each session) only. -p A,B pins the table's caller to CPU A and the servers and the
// echo to CPU B (A = B: all on one). -t calls malloc_trim(0) in the
// server after the drops of part 4 (through gdb) and says what it kept.
// -a runs the whole of it three times: confined to one CPU, to two,
// and on all the process may use (as taskset would confine it).
//
//  1. starts a session server (zoder-session start) in a directory of its
//     own, and a raw echo process on a socket pair: the echo reads a
//     request of the session request's size and answers with the answer's
//     size, so both carry the same bytes between two processes;
//  2. set and short fetch, 4 KiB and 1 MiB set and fetch, session and raw in
//     interleaved rounds (median of rounds, per call or MB/s; for a MiB the
//     slowest and fastest round too), beside the same calls on this
//     process's own variables (which include the pool's own cost, paid by
//     the session's server as well);
//  3. 1, 2, 4, 8 and 14 threads of this process, and 1, 2, 4, 8 and 16
//     processes, each calling set+fetch for -d milliseconds, every round
//     one caller and then the many, for the total rate and its ratio to the
//     one caller's in the same round (median of rounds, and the least), the
//     longest set+fetch pair of the many and their 99.9th percentile;
//  3b. two sessions busy at once: 1, 2 and 8 processes of one session
//     alone, then as many of each of two sessions, on the CPUs this process
//     is given (run it under taskset -c A,B): both sessions' total over one
//     alone;
//  3c. one session beside a busy loop (a process that counts, another kind
//     of program that wants a CPU all the time): the session alone, the
//     loop alone, both, for each one's rate over its rate alone;
//  4. status under load: the longest call of a client while the server
//     holds -n variables, without and with `zoder-session status` asked
//     again and again meanwhile; the server's memory before, with the
//     variables, and after they were dropped;
//  5. the server's CPU time over 2 idle seconds;
//  6. 100 regina processes at once that each make one call, against 100
//     that load the package and make none.
// Nothing is pinned but the table under -p: each case says on which CPUs
// its callers, the server's busiest thread and the echo ran (sampled
// before and after the timed loop), and the raw round trip of a flag
// between two threads pinned to the caller's and the server's CPU just
// then ("same CPU" when they shared one).
#define INCL_RXSHV
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "package/frame.h"
#include "session/wire/request_head.h"
#include "vars/shared_functions.h"

#ifndef ZODER_SESSION_BIN
#error "ZODER_SESSION_BIN, ZODER_LIB_DIR and REGINA_PROGRAM must be defined"
#endif

namespace {

void SleepSeconds(double s) {
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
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

size_t Drop(const std::string& name) {
    RXSTRING argv[1];
    MAKERXSTRING(argv[0], const_cast<char*>(name.data()), name.size());
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = ZodErDrop(const_cast<char*>("ZODERDROP"), 1, argv, nullptr, &result);
    if (result.strptr != buffer) RexxFreeMemory(result.strptr);
    return rc;
}

// Sizes of a request and its answer on the wire.
size_t Framed(size_t len) { return static_cast<size_t>(FramedLength(len)); }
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

// ---- placement -------------------------------------------------------------

std::string CpuList(const cpu_set_t& set) {
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int e = c;
        while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &set)) ++e;
        if (!out.empty()) out += ",";
        out += std::to_string(c);
        if (e > c) out += "-" + std::to_string(e);
        c = e;
    }
    return out;
}

// A task's CPU and its CPU time in ticks, from /proc/PID/task/TID/stat.
bool TaskStat(long pid, const char* tid, int* cpu, unsigned long* ticks) {
    char path[320];  // a task name is at most a directory entry's 255 bytes
    std::snprintf(path, sizeof path, "/proc/%ld/task/%s/stat", pid, tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) return false;
    // After the name: state is field 3; utime 14, stime 15, processor 39.
    unsigned long utime = 0, stime = 0;
    int processor = -1;
    if (std::sscanf(p + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %*u %*u "
                    "%*d %*u %*u %*u %*u %*u %*u %*u %*u %*u %*u %*u %*u %*u %*d %d",
                    &utime, &stime, &processor) != 3)
        return false;
    *cpu = processor;
    *ticks = utime + stime;
    return true;
}

struct TaskSample {
    std::map<std::string, std::pair<int, unsigned long>> tasks;  // tid: cpu, ticks
};

TaskSample SampleTasks(long pid) {
    TaskSample s;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task", pid);
    DIR* d = opendir(path);
    if (d == nullptr) return s;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int cpu;
        unsigned long ticks;
        if (TaskStat(pid, e->d_name, &cpu, &ticks)) s.tasks[e->d_name] = {cpu, ticks};
    }
    closedir(d);
    return s;
}

// The CPUs the busiest task between two samples was on, before and after.
std::pair<int, int> BusiestTask(const TaskSample& a, const TaskSample& b) {
    std::pair<int, int> cpus{-1, -1};
    long most = -1;
    for (const auto& t : b.tasks) {
        auto before = a.tasks.find(t.first);
        if (before == a.tasks.end()) continue;
        long used = static_cast<long>(t.second.second - before->second.second);
        if (used > most) {
            most = used;
            cpus = {before->second.first, t.second.first};
        }
    }
    return cpus;
}

std::string CpuPair(std::pair<int, int> c) {
    if (c.first == c.second) return std::to_string(c.first);
    return std::to_string(c.first) + ">" + std::to_string(c.second);
}

struct alignas(64) Flag {
    std::atomic<uint32_t> value{0};
};

// Microseconds for one flag round trip between threads pinned to a and b
// (median of 5 runs of 20,000), or a negative value for one CPU.
double RoundTrip(int a, int b) {
    if (a < 0 || b < 0 || a == b) return -1;
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        const uint32_t trips = 20000;
        Flag flag;
        std::atomic<bool> ready{false};
        std::thread other([&] {
            PinThread(b);
            ready.store(true);
            for (uint32_t i = 0; i < trips; ++i) {
                while (flag.value.load(std::memory_order_acquire) != 2 * i + 1) {
                }
                flag.value.store(2 * i + 2, std::memory_order_release);
            }
        });
        std::thread self([&] {
            PinThread(a);
            while (!ready.load()) {
            }
            double start = 0;
            uint32_t warm = trips / 10;
            for (uint32_t i = 0; i < trips; ++i) {
                if (i == warm) start = Now();
                flag.value.store(2 * i + 1, std::memory_order_release);
                while (flag.value.load(std::memory_order_acquire) != 2 * i + 2) {
                }
            }
            runs.push_back((Now() - start) * 1e6 / (trips - warm));
        });
        self.join();
        other.join();
    }
    return Median(runs);
}

// "caller 0 server 1 (round trip 0.21 us)": where a case ran.
std::string Placement(const std::string& callers, std::pair<int, int> caller, std::pair<int, int> server,
                      const char* serverLabel = "server") {
    std::string out = "callers " + callers + ", " + serverLabel + " " + CpuPair(server);
    double rt = RoundTrip(caller.second, server.second);
    char text[64];
    if (rt < 0)
        std::snprintf(text, sizeof text, " (same CPU)");
    else
        std::snprintf(text, sizeof text, " (round trip %.2f us)", rt);
    return out + text;
}

long g_serverPid = 0;

// Pins every task of pid but skip (0: none) to cpu.
void PinTasks(long pid, long skip, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    for (const auto& t : SampleTasks(pid).tasks) {
        long tid = std::atol(t.first.c_str());
        if (tid != skip) sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set);
    }
}

void UnpinTasks(long pid, const cpu_set_t& mask) {
    for (const auto& t : SampleTasks(pid).tasks)
        sched_setaffinity(static_cast<pid_t>(std::atol(t.first.c_str())), sizeof mask, &mask);
}

// ---- many callers -----------------------------------------------------------

// What the callers of one timed run share: in memory that forked
// processes share too.
// Each caller's set+fetch pairs by their time, in buckets of a sixteenth of
// a power of two of nanoseconds, and its longest pair.
constexpr int kBuckets = 48 * 16;
constexpr int kMaxCallers = 64;

int BucketOf(uint64_t ns) {
    if (ns < 16) return static_cast<int>(ns);
    int msb = 63 - __builtin_clzll(ns);
    int b = msb * 16 + static_cast<int>((ns >> (msb - 4)) & 15);
    return std::min(b, kBuckets - 1);
}
// The largest time in bucket b.
double BucketTop(int b) {
    if (b < 16) return b;
    int msb = b / 16, sub = b % 16;
    return std::ldexp(1.0 + (sub + 1) / 16.0, msb) - 1;
}

struct Shared {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> stop;
    std::atomic<int> failed;
    std::atomic<uint64_t> calls[kMaxCallers];
    std::atomic<int> cpuBefore[kMaxCallers];
    std::atomic<int> cpuAfter[kMaxCallers];
    std::atomic<uint64_t> longest[kMaxCallers];
    uint32_t pairs[kMaxCallers][kBuckets];  // each written by its caller alone, read after it ended
    std::atomic<uint64_t> loops;            // the busy loop's count
    std::atomic<int> loopCpu[2];
};
Shared* g_shared = nullptr;
int g_sharedFd = -1;  // its memory, for the callers of the second session, which exec

void WaitFor(const std::atomic<int>& flag) {
    while (flag.load(std::memory_order_acquire) == 0) {
        timespec pause{0, 50 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// One caller: set and fetch of its own variable until told to stop.
void Caller(int index) {
    Shared& sh = *g_shared;
    std::string name = "C" + std::to_string(index), got;
    std::string want = "0";
    Call(ZodErValue, name, &want);  // its connection made before the clock
    sh.ready.fetch_add(1);
    WaitFor(sh.go);
    sh.cpuBefore[index].store(sched_getcpu());
    uint64_t n = 0, longest = 0;
    std::memset(sh.pairs[index], 0, sizeof sh.pairs[index]);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (sh.stop.load(std::memory_order_relaxed) == 0) {
        want = std::to_string(n);
        Call(ZodErValue, name, &want);
        Call(ZodErValue, name, nullptr, &got);
        if (got != want) sh.failed.store(1);
        n += 2;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        uint64_t ns = static_cast<uint64_t>(t1.tv_sec - t0.tv_sec) * 1000000000ull +
                      static_cast<uint64_t>(t1.tv_nsec) - static_cast<uint64_t>(t0.tv_nsec);
        t0 = t1;
        longest = std::max(longest, ns);
        ++sh.pairs[index][BucketOf(ns)];
    }
    sh.cpuAfter[index].store(sched_getcpu());
    sh.longest[index].store(longest);
    sh.calls[index].store(n);
}

// A program of another kind that wants a CPU all the time: counts until
// told to stop.
void BusyLoop() {
    Shared& sh = *g_shared;
    sh.ready.fetch_add(1);
    WaitFor(sh.go);
    sh.loopCpu[0].store(sched_getcpu());
    uint64_t n = 0;
    while (sh.stop.load(std::memory_order_relaxed) == 0) {
        for (int i = 0; i < 1000; ++i) asm volatile("" ::: "memory");
        ++n;
    }
    sh.loopCpu[1].store(sched_getcpu());
    sh.loops.store(n);
}

struct Run {
    double rate;
    std::string callers;             // the CPUs the callers ran on
    std::pair<int, int> firstCaller;  // caller 0's, before and after
    std::pair<int, int> server;
    bool failed;
    double longestMs = 0, p999Ms = 0;  // of the first session's set+fetch pairs
    double otherRate = 0;              // the second session's callers
    std::pair<int, int> otherServer{-1, -1};
    double loopRate = 0;               // the busy loop's counts per second
    std::pair<int, int> loopCpu{-1, -1};
};

long g_otherPid = 0;  // the second session's server

// What else runs beside the callers of a timed run.
struct Beside {
    int otherCallers = 0;  // processes calling the second session
    bool busyLoop = false;
};

Run TimedRun(int callers, bool processes, double seconds, Beside beside = Beside()) {
    Shared& sh = *g_shared;
    sh.ready.store(0);
    sh.go.store(0);
    sh.stop.store(0);
    sh.failed.store(0);
    sh.loops.store(0);
    std::vector<std::thread> threads;
    std::vector<pid_t> pids;
    for (int i = 0; i < callers; ++i) {
        if (!processes) {
            threads.emplace_back(Caller, i);
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            Caller(i);
            _exit(0);
        }
        pids.push_back(pid);
    }
    // The second session's callers: new processes, which load the package
    // with that session named.
    for (int i = callers; i < callers + beside.otherCallers; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string fd = std::to_string(g_sharedFd), index = std::to_string(i);
            setenv("ZODER_SESSION", "bench2", 1);
            execl("/proc/self/exe", "session-bench", "-C", fd.c_str(), index.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    if (beside.busyLoop) {
        pid_t pid = fork();
        if (pid == 0) {
            BusyLoop();
            _exit(0);
        }
        pids.push_back(pid);
    }
    int everyone = callers + beside.otherCallers + (beside.busyLoop ? 1 : 0);
    while (sh.ready.load() < everyone) SleepSeconds(0.0001);
    TaskSample before = SampleTasks(g_serverPid), otherBefore;
    if (beside.otherCallers > 0) otherBefore = SampleTasks(g_otherPid);
    double t0 = Now();
    sh.go.store(1, std::memory_order_release);
    SleepSeconds(seconds);
    sh.stop.store(1);
    double t1 = Now();
    TaskSample after = SampleTasks(g_serverPid), otherAfter;
    if (beside.otherCallers > 0) otherAfter = SampleTasks(g_otherPid);
    for (std::thread& t : threads) t.join();
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) sh.failed.store(1);
    }
    Run r;
    uint64_t calls = 0, otherCalls = 0, longest = 0, pairs = 0;
    std::vector<uint64_t> hist(kBuckets, 0);
    cpu_set_t seen;
    CPU_ZERO(&seen);
    for (int i = 0; i < callers + beside.otherCallers; ++i) {
        if (sh.cpuBefore[i].load() >= 0) CPU_SET(sh.cpuBefore[i].load(), &seen);
        if (sh.cpuAfter[i].load() >= 0) CPU_SET(sh.cpuAfter[i].load(), &seen);
        if (i >= callers) {
            otherCalls += sh.calls[i].load();
            continue;
        }
        calls += sh.calls[i].load();
        longest = std::max(longest, sh.longest[i].load());
        for (int b = 0; b < kBuckets; ++b) {
            hist[static_cast<size_t>(b)] += sh.pairs[i][b];
            pairs += sh.pairs[i][b];
        }
    }
    uint64_t upTo = 0, within = pairs - pairs / 1000;  // the 99.9th percentile's pair
    for (int b = 0; b < kBuckets && pairs > 0; ++b) {
        upTo += hist[static_cast<size_t>(b)];
        if (upTo >= within) {
            r.p999Ms = BucketTop(b) / 1e6;
            break;
        }
    }
    r.longestMs = static_cast<double>(longest) / 1e6;
    // Calls still under way at the stop are counted by a caller that ended.
    r.rate = static_cast<double>(calls) / (t1 - t0);
    r.otherRate = static_cast<double>(otherCalls) / (t1 - t0);
    if (beside.otherCallers > 0) r.otherServer = BusiestTask(otherBefore, otherAfter);
    r.loopRate = static_cast<double>(sh.loops.load()) / (t1 - t0);
    if (beside.busyLoop) r.loopCpu = {sh.loopCpu[0].load(), sh.loopCpu[1].load()};
    r.callers = CpuList(seen);
    r.firstCaller = {sh.cpuBefore[0].load(), sh.cpuAfter[0].load()};
    r.server = BusiestTask(before, after);
    r.failed = sh.failed.load() != 0;
    return r;
}

void Scaling(const char* label, bool processes, const std::vector<int>& counts, int rounds, double seconds) {
    std::printf("\n%s, set+fetch, total calls/s (each round: 1 caller, then N)\n", label);
    std::printf("%-4s %12s %12s %7s %7s %9s %9s  %s\n", "N", "1 caller", "N callers", "ratio", "least",
                "longest", "p99.9", "where (last round)");
    for (int n : counts) {
        std::vector<double> one, many, ratio, p999;
        double longest = 0;
        Run a{}, b{};
        bool failed = false;
        for (int r = 0; r < rounds; ++r) {
            a = TimedRun(1, processes, seconds);
            b = TimedRun(n, processes, seconds);
            one.push_back(a.rate);
            many.push_back(b.rate);
            ratio.push_back(b.rate / a.rate);
            p999.push_back(b.p999Ms);
            longest = std::max(longest, b.longestMs);
            failed = failed || a.failed || b.failed;
        }
        std::string where1 = Placement(a.callers, a.firstCaller, a.server);
        std::printf("%-4d %12.0f %12.0f %7.2f %7.2f %6.2f ms %6.2f ms  1: %s; N: callers %s, server %s%s\n", n,
                    Median(one), Median(many), Median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    longest, Median(p999), where1.c_str(), b.callers.c_str(), CpuPair(b.server).c_str(),
                    failed ? " (FAILED)" : "");
    }
    std::printf("(least: the lowest round's ratio; longest: the longest set+fetch pair of the N callers in "
                "any round; p99.9: the median over rounds of their 99.9th percentile)\n");
}

// Two sessions busy at once on the CPUs of this process: each round k
// processes of the first session alone, then k of each session together.
void SharedCpus(const std::vector<int>& counts, int rounds, double seconds) {
    std::printf("\ntwo sessions on the same CPUs, set+fetch, total calls/s (each round: one session's k "
                "processes alone, then k of each of two sessions)\n");
    std::printf("%-4s %12s %12s %12s %7s %7s %9s  %s\n", "k", "one alone", "both", "second's", "ratio",
                "least", "longest", "where (last round)");
    for (int k : counts) {
        std::vector<double> alone, both, second, ratio;
        double longest = 0;
        Run a{}, b{};
        bool failed = false;
        Beside other;
        other.otherCallers = k;
        for (int r = 0; r < rounds; ++r) {
            a = TimedRun(k, true, seconds);
            b = TimedRun(k, true, seconds, other);
            alone.push_back(a.rate);
            both.push_back(b.rate + b.otherRate);
            second.push_back(b.otherRate);
            ratio.push_back((b.rate + b.otherRate) / a.rate);
            longest = std::max(longest, b.longestMs);
            failed = failed || a.failed || b.failed;
        }
        std::printf("%-4d %12.0f %12.0f %12.0f %7.2f %7.2f %6.2f ms  callers %s, servers %s and %s%s\n", k,
                    Median(alone), Median(both), Median(second), Median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), longest, b.callers.c_str(),
                    CpuPair(b.server).c_str(), CpuPair(b.otherServer).c_str(), failed ? " (FAILED)" : "");
    }
    std::printf("(ratio: both sessions' total over one session's alone, median of rounds; least: the "
                "lowest round's)\n");
}

// One session beside a program of another kind that wants a CPU all the
// time: each round the session's k processes alone, the loop alone, then
// both.
void BesideBusyLoop(const std::vector<int>& counts, int rounds, double seconds) {
    std::printf("\none session beside a busy loop, set+fetch calls/s and loop counts/s (each round: the "
                "session alone, the loop alone, both)\n");
    std::printf("%-4s %12s %12s %7s %7s %12s %7s  %s\n", "k", "alone", "beside", "ratio", "least",
                "loop alone", "beside", "where (last round)");
    for (int k : counts) {
        std::vector<double> alone, beside, ratio, loopAlone, loopRatio;
        Run a{}, l{}, b{};
        bool failed = false;
        Beside loop;
        loop.busyLoop = true;
        for (int r = 0; r < rounds; ++r) {
            a = TimedRun(k, true, seconds);
            l = TimedRun(0, true, seconds, loop);
            b = TimedRun(k, true, seconds, loop);
            alone.push_back(a.rate);
            beside.push_back(b.rate);
            ratio.push_back(b.rate / a.rate);
            loopAlone.push_back(l.loopRate);
            loopRatio.push_back(b.loopRate / l.loopRate);
            failed = failed || a.failed || b.failed;
        }
        std::printf("%-4d %12.0f %12.0f %7.2f %7.2f %12.0f %7.2f  callers %s, server %s, loop %s%s\n", k,
                    Median(alone), Median(beside), Median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    Median(loopAlone), Median(loopRatio), b.callers.c_str(), CpuPair(b.server).c_str(),
                    CpuPair(b.loopCpu).c_str(), failed ? " (FAILED)" : "");
    }
    std::printf("(ratio: the session's rate beside the loop over its rate alone; the loop's likewise; "
                "median of rounds, least: the lowest round's)\n");
}

// ---- idle connections ---------------------------------------------------------

// Microseconds per call of one caller (this thread) over seconds.
double CallCost(double seconds) {
    std::string name = "ALONE", want, got;
    uint64_t n = 0;
    double t0 = Now(), end = t0 + seconds;
    while (Now() < end) {
        want = std::to_string(n);
        for (int i = 0; i < 100; ++i) {
            Call(ZodErValue, name, &want);
            Call(ZodErValue, name, nullptr, &got);
        }
        n += 200;
    }
    return (Now() - t0) / static_cast<double>(n) * 1e6;
}

// One call's cost beside count connections that each carried a call and
// then stay idle (a process each, waiting on a pipe), against the cost
// without them, measured before and after.
void IdleConnections(int count, int rounds, double seconds) {
    std::printf("\nidle connections, one caller's set+fetch, us per call\n");
    std::vector<double> without, with;
    for (int r = 0; r < rounds; ++r) without.push_back(CallCost(seconds));
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            std::string v = "1";
            bool ok = Call(ZodErValue, "IDLE" + std::to_string(i), &v) != SIZE_MAX;
            char c = ok ? 'y' : 'n';
            ssize_t w = write(ready[1], &c, 1);
            (void)w;
            char b;
            while (read(hold[0], &b, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    close(hold[0]);
    close(ready[1]);
    int idle = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        char c;
        if (read(ready[0], &c, 1) != 1) break;
        idle += c == 'y';
    }
    TaskSample before = SampleTasks(g_serverPid);
    int cpu0 = sched_getcpu();
    for (int r = 0; r < rounds; ++r) with.push_back(CallCost(seconds));
    TaskSample after = SampleTasks(g_serverPid);
    int cpu1 = sched_getcpu();
    close(hold[1]);  // they end
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    close(ready[0]);
    for (int r = 0; r < rounds; ++r) without.push_back(CallCost(seconds));
    std::string where = Placement(std::to_string(cpu0) + (cpu1 != cpu0 ? ">" + std::to_string(cpu1) : ""),
                                  {cpu0, cpu1}, BusiestTask(before, after));
    std::printf("none idle          %8.2f us\n%-4d idle          %8.2f us  (%.2f)  %s%s\n", Median(without), count,
                Median(with), Median(with) / Median(without), where.c_str(),
                idle == count ? "" : " (FAILED: not every idle connection was made)");
}

// ---- status under load --------------------------------------------------------

long ServerRssKb() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/status", g_serverPid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// The longest set+fetch call of one client over seconds, while statusLoop
// asks for the status again and again; *statusMs the longest status.
double LongestCall(double seconds, bool statusLoop, double* statusMs, int* statuses) {
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::atomic<long> longestStatusNs{0};
    std::thread asker;
    if (statusLoop) {
        asker = std::thread([&] {
            std::string cmd = std::string(ZODER_SESSION_BIN) + " status -s bench >/dev/null";
            while (!stop.load()) {
                double t0 = Now();
                if (std::system(cmd.c_str()) != 0) break;
                long ns = static_cast<long>((Now() - t0) * 1e9);
                if (ns > longestStatusNs.load()) longestStatusNs.store(ns);
                count.fetch_add(1);
            }
        });
    }
    std::string name = "LOADED", want = "v", got;
    double longest = 0;
    double end = Now() + seconds;
    while (Now() < end) {
        double t0 = Now();
        Call(ZodErValue, name, &want);
        double t1 = Now();
        Call(ZodErValue, name, nullptr, &got);
        double t2 = Now();
        longest = std::max(longest, std::max(t1 - t0, t2 - t1));
    }
    stop.store(true);
    if (asker.joinable()) asker.join();
    *statusMs = static_cast<double>(longestStatusNs.load()) / 1e6;
    *statuses = count.load();
    return longest;
}

void StatusUnderLoad(long variables, bool trim) {
    long rss0 = ServerRssKb();
    std::string value = "x";
    double t0 = Now();
    for (long i = 0; i < variables; ++i) Call(ZodErValue, "S." + std::to_string(i), &value);
    double loaded = Now() - t0;
    long rss1 = ServerRssKb();
    std::printf("\nstatus under load, %ld variables (set in %.1f s)\n", variables, loaded);
    double statusMs = 0;
    int statuses = 0;
    TaskSample before = SampleTasks(g_serverPid);
    int cpu0 = sched_getcpu();
    double quiet = LongestCall(1.0, false, &statusMs, &statuses);
    double busy = LongestCall(1.0, true, &statusMs, &statuses);
    int cpu1 = sched_getcpu();
    TaskSample after = SampleTasks(g_serverPid);
    std::printf("longest client call: %.2f ms alone, %.2f ms with %d status runs (longest status %.1f ms)\n",
                quiet * 1e3, busy * 1e3, statuses, statusMs);
    std::printf("  where: %s\n", Placement(CpuPair({cpu0, cpu1}), {cpu0, cpu1}, BusiestTask(before, after)).c_str());
    for (long i = 0; i < variables; ++i) Drop("S." + std::to_string(i));
    // The server gives memory back once its loop stayed idle: a pause first.
    double t1 = Now();
    while (Now() < t1 + 0.5) usleep(10000);
    long rss2 = ServerRssKb();
    std::printf("server memory: %ld MB empty, %ld MB with them, %ld MB after dropping them\n", rss0 / 1024,
                rss1 / 1024, rss2 / 1024);
    if (!trim) return;
    // What the allocator could give back: malloc_trim(0) called in the
    // server by a debugger.
    std::string cmd = "gdb -p " + std::to_string(g_serverPid) +
                      " -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    std::printf("after malloc_trim(0) in the server: %ld MB%s\n", ServerRssKb() / 1024,
                rc != 0 ? " (gdb failed)" : "");
}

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

// Minor page faults of a process so far (field 10 of /proc/PID/stat).
unsigned long MinorFaults(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');
    unsigned long faults = 0;
    if (p != nullptr) std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %lu", &faults);
    return faults;
}

long ServerPid(const char* session = "bench") {
    std::string status = std::string(ZODER_SESSION_BIN) + " status -s " + session;
    FILE* p = popen(status.c_str(), "r");
    char line[256] = "";
    if (p != nullptr && std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    if (p != nullptr) pclose(p);
    const char* at = std::strstr(line, "pid ");
    return at != nullptr ? std::atol(at + 4) : 0;
}

// Stops the server and removes its directory; status is main's.
int Finish(const char* dir, int status) {
    std::string stop = std::string(ZODER_SESSION_BIN) + " stop -s bench";
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "session-bench: the stop failed\n");
    if (g_otherPid != 0 && std::system((stop + "2").c_str()) != 0)
        std::fprintf(stderr, "session-bench: the second session's stop failed\n");
    std::string zdir = std::string(dir) + "/zoder";
    rmdir(zdir.c_str());
    rmdir(dir);
    return status;
}

// -a: this program once more for each placement, confined as taskset would.
int AllPlacements(char** argv) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return 1;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    std::vector<cpu_set_t> masks;
    cpu_set_t one, two;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    masks.push_back(one);
    if (cpus.size() > 1) {
        two = one;
        CPU_SET(cpus[1], &two);
        masks.push_back(two);
    }
    if (cpus.size() > 2) masks.push_back(all);
    std::vector<char*> args;
    for (char** a = argv; *a != nullptr; ++a)
        if (std::strcmp(*a, "-a") != 0) args.push_back(*a);
    args.push_back(nullptr);
    int worst = 0;
    for (const cpu_set_t& m : masks) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof m, &m);
            execv("/proc/self/exe", args.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) worst = 1;
        std::printf("\n");
    }
    return worst;
}

constexpr const char* kUsage =
    "usage: session-bench [-r ROUNDS] [-c CASE] [-d MILLIS] [-n VARIABLES] [-p CPU,CPU] [-k N] [-K SYNC] [-t] [-a]\n";

}  // namespace

int main(int argc, char** argv) {
    // A caller of the second session (see TimedRun).
    if (argc == 4 && std::strcmp(argv[1], "-C") == 0) {
        void* m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, std::atoi(argv[2]), 0);
        if (m == MAP_FAILED) return 1;
        g_shared = static_cast<Shared*>(m);
        ModuleEntry(0, 0);
        Caller(std::atoi(argv[3]));
        return 0;
    }
    int rounds = 7;
    double seconds = 0.2;
    long variables = 1000000;
    const char* only = nullptr;
    int pinCaller = -1, pinServer = -1;
    bool trim = false;
    int callers = 0;
    const char* keep = nullptr;  // -K POLICY: a kept session
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-a") == 0) return AllPlacements(argv);
        if (std::strcmp(argv[i], "-t") == 0) {
            trim = true;
            continue;
        }
        if (i + 1 >= argc) return std::fputs(kUsage, stderr), 2;
        if (std::strcmp(argv[i], "-r") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "-c") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "-d") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1])) / 1000.0;
        else if (std::strcmp(argv[i], "-p") == 0)
            std::sscanf(argv[i + 1], "%d,%d", &pinCaller, &pinServer);
        else if (std::strcmp(argv[i], "-n") == 0)
            variables = std::max(1L, std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "-k") == 0)
            callers = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "-K") == 0)
            keep = argv[i + 1];
        else
            return std::fputs(kUsage, stderr), 2;
        ++i;
    }
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    std::printf("session-bench on CPUs %s (%d), not pinned\n", CpuList(mask).c_str(), CPU_COUNT(&mask));
    char dir[] = "/tmp/session-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("REGINA_ADDON_DIR", ZODER_LIB_DIR, 1);
    std::string start = std::string(ZODER_SESSION_BIN) + " start -s bench";
    // A kept session: its store in the bench's directory, on the same disk as /tmp.
    if (keep != nullptr) {
        start += std::string(" --keep ") + dir + "/bench.keep --sync " + keep;
        std::printf("kept in %s/bench.keep, --sync %s\n", dir, keep);
    }
    start += " >/dev/null";
    if (std::system(start.c_str()) != 0) return 1;
    setenv("ZODER_SESSION", "bench", 1);
    ModuleEntry(0, 0);
    g_serverPid = ServerPid();
    g_sharedFd = memfd_create("session-bench", 0);
    if (g_sharedFd < 0 || ftruncate(g_sharedFd, sizeof(Shared)) != 0) return Finish(dir, 1);
    void* sharedMemory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, g_sharedFd, 0);
    if (sharedMemory == MAP_FAILED) return Finish(dir, 1);
    g_shared = new (sharedMemory) Shared();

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
    // -p: the calls of the table from a caller pinned to one CPU, the
    // server, the echo and this process's own server pinned to the other.
    bool pinned = pinCaller >= 0 && pinServer >= 0;
    if (pinned) {
        std::string value = "warm";
        Call(InProcess, "WARM", &value);  // this process's own server running
        PinTasks(g_serverPid, 0, pinServer);
        PinTasks(echo, 0, pinServer);
        PinTasks(getpid(), gettid(), pinServer);
        PinThread(pinCaller);
        std::printf("table pinned: caller on CPU %d; session server, echo and in-process server on CPU %d\n",
                    pinCaller, pinServer);
    }
    bool header = false;
    for (const Case& c : cases) {
        if (!Chosen(only, c.label)) continue;
        if (!header) std::printf("%-14s %12s %12s %8s %12s\n", "", "session", "raw socket", "ratio", "in-process");
        header = true;
        std::string value(c.valueLen, 'v');
        std::string name = "BENCH" + std::to_string(c.valueLen);
        Call(ZodErValue, name, &value);
        int iterations = c.valueLen > 100000 ? 200 : 5000;
        std::vector<double> session, raw, local;
        unsigned long faults = 0;  // the server's, during the session's calls
        Call(InProcess, name, &value);
        size_t req = RequestBytes(name.size(), c.set ? &value : nullptr);
        size_t resp = AnswerBytes(c.set ? 0 : c.valueLen);
        TaskSample serverBefore = SampleTasks(g_serverPid), echoBefore = SampleTasks(echo);
        int cpu0 = sched_getcpu();
        for (int r = 0; r < rounds; ++r) {
            unsigned long f0 = MinorFaults(g_serverPid);
            double t0 = Now();
            for (int i = 0; i < iterations; ++i) {
                if (c.set)
                    Call(ZodErValue, name, &value);
                else if (Call(ZodErValue, name) != c.valueLen)
                    return std::printf("wrong value\n"), Finish(dir, 1);
            }
            double t1 = Now();
            faults += MinorFaults(g_serverPid) - f0;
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
        int cpu1 = sched_getcpu();
        std::pair<int, int> server = BusiestTask(serverBefore, SampleTasks(g_serverPid));
        std::pair<int, int> echoCpu = BusiestTask(echoBefore, SampleTasks(echo));
        double s = Median(session), w = Median(raw), l = Median(local);
        // Time per call for short values, speed (ratio raw/session) for a MiB.
        double mb = static_cast<double>(c.valueLen) / 1e6;
        if (c.valueLen < 100000)
            std::printf("%-14s %9.1f us %9.1f us %8.2f %9.1f us\n", c.label, s * 1e6, w * 1e6,
                        s / w, l * 1e6);
        else
            std::printf("%-14s %7.0f MB/s %7.0f MB/s %8.2f %7.0f MB/s  (session rounds %.0f-%.0f MB/s, "
                        "server page faults %.0f per call)\n",
                        c.label, mb / s, mb / w, w / s, mb / l,
                        mb / *std::max_element(session.begin(), session.end()),
                        mb / *std::min_element(session.begin(), session.end()),
                        static_cast<double>(faults) / (static_cast<double>(iterations) * rounds));
        std::printf("  where: %s, echo %s\n", Placement(CpuPair({cpu0, cpu1}), {cpu0, cpu1}, server).c_str(),
                    CpuPair(echoCpu).c_str());
        Call(ZodErValue, name, &value);
        Drop(name);
    }
    if (pinned) {
        UnpinTasks(g_serverPid, mask);
        UnpinTasks(getpid(), mask);
    }
    close(pair[0]);
    waitpid(echo, nullptr, 0);

    int scalingRounds = rounds;
    std::vector<int> threadCounts{1, 2, 4, 8, 14}, processCounts{1, 2, 4, 8, 16};
    if (callers > 0) threadCounts = processCounts = {callers};
    if (Chosen(only, "threads")) Scaling("threads of one process", false, threadCounts, scalingRounds, seconds);
    if (Chosen(only, "processes")) Scaling("processes", true, processCounts, scalingRounds, seconds);
    std::vector<int> sharedCounts{1, 2, 8};
    if (callers > 0) sharedCounts = {callers};
    if (Chosen(only, "two sessions") || Chosen(only, "busy loop")) {
        std::string second = std::string(ZODER_SESSION_BIN) + " start -s bench2 >/dev/null";
        if (std::system(second.c_str()) != 0) return Finish(dir, 1);
        g_otherPid = ServerPid("bench2");
    }
    if (Chosen(only, "two sessions")) SharedCpus(sharedCounts, scalingRounds, seconds);
    if (Chosen(only, "busy loop")) BesideBusyLoop(sharedCounts, scalingRounds, seconds);
    if (Chosen(only, "idle connections")) IdleConnections(1000, scalingRounds, seconds);
    if (Chosen(only, "status")) StatusUnderLoad(variables, trim);

    if (!Chosen(only, "idle")) return Finish(dir, 0);
    std::printf("\n");
    double c0 = ServerCpuSeconds(g_serverPid);
    sleep(2);
    double c1 = ServerCpuSeconds(g_serverPid);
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
