// zoder-bench: what a hand-off to the variable server costs, measured from
// REXX programs and put against what the hardware and the pool cost anyway.
//
//   zoder-bench [-c CPU,CPU] [-r ROUNDS] [-s | -i | -l | -m | -p | -t | -x]
//
// One run:
//  1. picks two CPUs (the first two the process may use, or -c) and pins to
//     them; the raw round trip of that pair (one flag bounced between two
//     pinned threads) is measured before and after the REXX rounds, and the
//     rounds are repeated when it moved by more than a quarter;
//  2. times the package's hand-off unit alone, no interpreter (-l);
//  3. measures the variable pool's own cost of each operation on one thread,
//     in an interpreter instance of its own parked in its termination exit,
//     as the server's is;
//  4. runs bench/ops.rexx under regina on the pair: a plain package call
//     with no hand-off, ZodErValue set, short fetch, 4 KiB fetch, ZodErDrop,
//     VALUE(..., 'ENVIRONMENT') set and fetch, in interleaved rounds;
//  5. runs the calls with the process allowed one CPU, and co-located: the
//     package loaded by a process allowed the pair, then its caller and its
//     server both pinned to one CPU, alternately (-p);
//  6. times an exchange over mutex+condvar events on one CPU and on the pair;
//  7. runs bench/mixed.rexx under zoder-run on 1, 2, 4 and 8 threads,
//     unpinned and on the pair, interleaved, for the total rate (-m);
//  7b. runs mixed.rexx under zoder-run on 1, 2, 4, 8 and 14 threads with the
//     process confined to one CPU, to the pair, to four and to all, and
//     prints the CPUs its threads were seen on and the least ratio of the
//     rounds (-t);
//  8. puts the layer's mutex against a pthread_mutex in one harness, 4 and 8
//     threads holding it 1.5 us at a time: worst and 99th percentile wait,
//     the least thread's share, acquisitions per second (-x);
//  9. starts a server in this process and reads the process's CPU time
//     over 5 idle seconds (skip with -s, only this with -i).
// Every figure is the median of its rounds; REXX figures are per operation
// with the bare loop's cost taken off.
#define INCL_RXSHV
#define INCL_RXFUNC
#define INCL_RXSYSEXIT
#include <rexxsaa.h>

#include "bench/bench_support.h"
#include "platform/os_services.h"
#include "vars/handoff.h"
#include "vars/parked_instance.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef ZODER_BENCH_DIR
#error "ZODER_BENCH_DIR (the bench/ sources) must be defined"
#endif

namespace {

struct Options {
    int cpuA = -1, cpuB = -1;
    int rounds = 7;
    bool skipIdle = false;
    bool idleOnly = false;
    bool layerOnly = false;
    bool mixedOnly = false;
    bool contentionOnly = false;
    bool placementOnly = false;
    bool scalingOnly = false;
};

cpu_set_t g_allCpus;  // the mask the process started with
std::string g_self;   // this program, for the co-located child

void PinThreadTo(int a, int b) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(a, &set);
    if (b >= 0) CPU_SET(b, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void Unpin() { pthread_setaffinity_np(pthread_self(), sizeof g_allCpus, &g_allCpus); }

// ---- raw round trip ------------------------------------------------------

struct alignas(64) Flag {
    std::atomic<uint32_t> value{0};
};

// Microseconds for one flag round trip between threads pinned to a and b:
// a writes an odd value, b answers with the next even one.
double RoundTrip(int a, int b, int trips) {
    Flag flag;
    std::atomic<bool> ready{false};
    std::thread other([&] {
        PinThread(b);
        ready.store(true);
        for (uint32_t i = 0; i < static_cast<uint32_t>(trips); ++i) {
            while (flag.value.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            flag.value.store(2 * i + 2, std::memory_order_release);
        }
    });
    PinThread(a);
    while (!ready.load()) {
    }
    // A few trips first, so that both threads are on their CPUs.
    double start = 0;
    int warm = trips / 10;
    for (uint32_t i = 0; i < static_cast<uint32_t>(trips); ++i) {
        if (static_cast<int>(i) == warm) start = Now();
        flag.value.store(2 * i + 1, std::memory_order_release);
        while (flag.value.load(std::memory_order_acquire) != 2 * i + 2) {
        }
    }
    double us = (Now() - start) * 1e6 / (trips - warm);
    other.join();
    return us;
}

double PairRoundTrip(int a, int b) {
    std::vector<double> v;
    for (int i = 0; i < 5; ++i) v.push_back(RoundTrip(a, b, 20000));
    return Median(v);
}

// ---- the hand-off alone ---------------------------------------------------

// The package's hand-off unit without interpreter or pool: the server's
// loop and the client's requests, in chunks interleaved with raw round
// trips on the same two pinned threads, so that each chunk is put against
// the pair as it was at that moment. Medians of the ratios. "exchange" is
// one exchange with the mutex held throughout, "request" takes and releases
// it each time, as a call does.
struct LayerCost {
    double exchange = 0, request = 0;  // in round trips
};

LayerCost MeasureLayer(int a, int b) {
    const int kChunks = 41, kTrips = 2000;
    HandOff h;
    LayerCost cost;
    if (HandOffCreate(&h) != NO_ERROR) {
        HandOffClose(&h);
        return cost;
    }
    Flag flag;
    std::thread server([&] {
        PinThread(b);
        uint32_t seen = 0;
        for (int c = 0; c < kChunks; ++c) {
            for (int i = 0; i < kTrips; ++i) {
                while (flag.value.load(std::memory_order_acquire) != seen + 1) {
                }
                seen += 2;
                flag.value.store(seen, std::memory_order_release);
            }
            for (int i = 0; i < 2 * kTrips; ++i) {
                void* request = HandOffAwait(&h);
                HandOffReply(&h, request != nullptr ? 0 : 1);
            }
        }
    });
    PinThread(a);
    std::vector<double> ex, rq;
    uint32_t sent = 0;
    int request = 0;
    for (int c = 0; c < kChunks; ++c) {
        double t0 = Now();
        for (int i = 0; i < kTrips; ++i) {
            flag.value.store(++sent, std::memory_order_release);
            ++sent;
            while (flag.value.load(std::memory_order_acquire) != sent) {
            }
        }
        double t1 = Now();
        HandOffBegin(&h, &request);
        for (int i = 0; i < kTrips; ++i) HandOffExchange(&h);
        HandOffEnd(&h);
        double t2 = Now();
        for (int i = 0; i < kTrips; ++i) {
            HandOffBegin(&h, &request);
            HandOffExchange(&h);
            HandOffEnd(&h);
        }
        double t3 = Now();
        if (c == 0) continue;  // warming up
        ex.push_back((t2 - t1) / (t1 - t0));
        rq.push_back((t3 - t2) / (t1 - t0));
    }
    server.join();
    Unpin();
    HandOffClose(&h);
    cost.exchange = Median(ex);
    cost.request = Median(rq);
    return cost;
}

// ---- the pool's own cost -------------------------------------------------

struct PoolCost {
    double set = 0, fetch = 0, fetch4k = 0, drop = 0;
};
PoolCost g_pool;
int g_poolRounds = 7;

char g_big[4096];

// One symbolic request as the package's blocks carry it.
ULONG PoolCall(unsigned char code, const char* name, char* value, ULONG valueLen, ULONG bufLen,
               SHVBLOCK* out = nullptr) {
    SHVBLOCK shv;
    std::memset(&shv, 0, sizeof shv);
    MAKERXSTRING(shv.shvname, const_cast<char*>(name), std::strlen(name));
    MAKERXSTRING(shv.shvvalue, value, valueLen);
    shv.shvvaluelen = bufLen;
    shv.shvcode = code;
    ULONG rc = RexxVariablePool(&shv);
    if (out != nullptr) *out = shv;
    return rc;
}

template <typename F>
double PerCallMicros(F f, int n) {
    double start = Now();
    for (int i = 0; i < n; ++i) f();
    return (Now() - start) * 1e6 / n;
}

LONG APIENTRY PoolExit(LONG, LONG, PEXIT) {
    static char value[] = "abcdefgh";
    PoolCall(RXSHV_SYSET, "BENCHS", value, 8, 0);
    std::memset(g_big, 'x', sizeof g_big);
    PoolCall(RXSHV_SYSET, "BENCHL", g_big, sizeof g_big, 0);
    char buffer[256];
    std::vector<double> set, fetch, fetch4k, drop;
    const int n = 100000;
    for (int r = 0; r < g_poolRounds; ++r) {
        set.push_back(PerCallMicros([] { PoolCall(RXSHV_SYSET, "BENCHS", value, 8, 0); }, n));
        fetch.push_back(PerCallMicros(
            [&] { PoolCall(RXSHV_SYFET, "BENCHS", buffer, sizeof buffer, sizeof buffer); }, n));
        // The package's long fetch: a first try into the 256-byte buffer,
        // then one into storage the pool supplies, which the caller's
        // interpreter frees when it has taken the result over.
        fetch4k.push_back(PerCallMicros(
            [&] {
                PoolCall(RXSHV_SYFET, "BENCHL", buffer, sizeof buffer, sizeof buffer);
                SHVBLOCK shv;
                PoolCall(RXSHV_SYFET, "BENCHL", nullptr, 0, 0, &shv);
                if (shv.shvvalue.strptr != nullptr) RexxFreeMemory(shv.shvvalue.strptr);
            },
            n / 4));
        drop.push_back(PerCallMicros([] { PoolCall(RXSHV_SYDRO, "BENCHD", nullptr, 0, 0); }, n));
    }
    g_pool.set = Median(set);
    g_pool.fetch = Median(fetch);
    g_pool.fetch4k = Median(fetch4k);
    g_pool.drop = Median(drop);
    return RXEXIT_HANDLED;
}

bool MeasurePool(int cpu) {
    PinThread(cpu);
    if (RexxRegisterExitExe(const_cast<char*>("ZoderBenchPool"), PoolExit, nullptr) != 0) return false;
    APIRET rc = ParkedInstanceRun("ZoderBenchPool", "zoder-bench-pool", 0, nullptr);
    Unpin();
    return rc == 0;
}

// ---- sleeping events for comparison ---------------------------------------

struct CvEvent {
    std::mutex m;
    std::condition_variable cv;
    bool posted = false;
    void Post() {
        std::lock_guard<std::mutex> g(m);
        posted = true;
        cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> g(m);
        posted = false;
    }
    void Wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return posted; });
    }
};

// Microseconds for one exchange of the package's protocol over mutex+condvar
// events, the server's side doing no work; both threads on cpuA (and cpuB).
double CondvarExchange(int a, int b, int n) {
    CvEvent request, done;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        PinThreadTo(a, b);
        for (;;) {
            request.Wait();
            request.Reset();
            bool last = stop.load();
            done.Post();
            if (last) return;
        }
    });
    PinThreadTo(a, b);
    double start = Now();
    for (int i = 0; i < n; ++i) {
        if (i == n - 1) stop.store(true);
        done.Reset();
        request.Post();
        done.Wait();
    }
    double us = (Now() - start) * 1e6 / n;
    server.join();
    Unpin();
    return us;
}

// ---- child programs -------------------------------------------------------

std::string ReadCommand(const std::string& cmd, int* status) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    *status = pclose(p);
    return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Per-operation medians from ops.rexx, loop cost taken off.
typedef std::map<std::string, double> Figures;

// Runs ops.rexx under regina, or, with colocate >= 0, in a child of our own
// that starts the server on the pair and then pins both threads to colocate.
bool RunOps(int rounds, const char* ops, Figures* fig, int colocate = -1) {
    std::string args = std::to_string(rounds) + " 0.03 " + ops;
    std::string cmd = colocate < 0 ? Quote(REGINA_PROGRAM) + " " + Quote(ZODER_BENCH_DIR "/ops.rexx") + " " + args
                                   : Quote(g_self) + " --colocated " + std::to_string(colocate) + " " + args;
    int status;
    std::string out = ReadCommand(cmd, &status);
    std::map<std::string, std::vector<double>> samples;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        char op[32];
        int round;
        double us;
        if (std::sscanf(line.c_str(), "op %31s %d %lf", op, &round, &us) == 3)
            samples[op].push_back(us);
        else if (!line.empty())
            std::fprintf(stderr, "ops.rexx: %s\n", line.c_str());
    }
    if (status != 0 || samples.count("loop") == 0) {
        std::fprintf(stderr, "zoder-bench: %s failed\n", cmd.c_str());
        return false;
    }
    fig->clear();
    // The loop's cost comes off each round's figure before the median, so
    // that a slow round is slow in both.
    const std::vector<double>& loop = samples["loop"];
    for (auto& kv : samples) {
        if (kv.first == "loop") continue;
        std::vector<double> net;
        for (size_t i = 0; i < kv.second.size() && i < loop.size(); ++i)
            net.push_back(kv.second[i] - loop[i]);
        (*fig)[kv.first] = Median(net);
    }
    (*fig)["loop"] = Median(loop);
    return true;
}

double ParseClock(const char* text) {
    int h, m;
    double s;
    if (std::sscanf(text, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600.0 + m * 60.0 + s;
}

// ---- idle -----------------------------------------------------------------

double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Time on CPU of every thread of this process but the calling one, from the
// scheduler's own per-thread account (nanoseconds, first field of schedstat).
double OtherThreadsCpuSeconds() {
    double sum = 0;
    long self = static_cast<long>(gettid());
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        long tid = std::atol(e->d_name);
        if (tid <= 0 || tid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
        std::FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) sum += static_cast<double>(ns) * 1e-9;
        std::fclose(f);
    }
    closedir(dir);
    return sum;
}

// Runs a REXX program held in text in this process; true when it returned 0.
bool RunInstore(const char* name, char* text) {
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], text, std::strlen(text));
    MAKERXSTRING(instore[1], nullptr, 0);
    SHORT programRc = 0;
    char resultBuffer[256];
    RXSTRING result;
    MAKERXSTRING(result, resultBuffer, sizeof resultBuffer);
    APIRET rc = RexxStart(0, nullptr, const_cast<char*>(name), instore, nullptr, RXCOMMAND, nullptr,
                          &programRc, &result);
    return rc == 0 && result.strlength == 1 && result.strptr[0] == '0';
}

// Starts a server in this process with a burst of requests, then reads the
// process's CPU time over 5 idle seconds, and that of every thread but the
// one that sleeps and reads the clocks; -1 when the program failed.
double IdleCpuMicros(double* othersUs) {
    char text[] =
        "call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'; call ZolLoadFuncs\n"
        "do i = 1 to 5000; x = ZodErValue('IDLE', i); x = ZodErValue('IDLE'); end\n"
        "if x \\= 5000 then return 1; return 0\n";
    if (!RunInstore("zoder-bench-idle", text)) return -1;
    double before = ProcessCpuSeconds();
    double othersBefore = OtherThreadsCpuSeconds();
    timespec five = {5, 0};
    while (nanosleep(&five, &five) != 0 && errno == EINTR) {
    }
    *othersUs = (OtherThreadsCpuSeconds() - othersBefore) * 1e6;
    return (ProcessCpuSeconds() - before) * 1e6;
}

void PrintIdle(double us, double others) {
    if (us < 0) {
        std::printf("idle: the program that starts the server failed\n");
        return;
    }
    std::printf("idle: a started server and no requests, CPU time over 5 s: process %.0f us, "
                "the other threads (the server's) %.0f us\n",
                us, others);
}

// ---- in process: threads of one zoder-run, the process confined ----------

// A zoder-run child confined to mask; while it runs, the CPU each of its
// threads last ran on is read from /proc every 2 ms, and the set of those
// CPUs is kept (the loop is timed inside the child, so the samples span it).
struct Confined {
    double rate = 0;      // set+fetch operations per second
    std::string ranOn;    // CPU ids seen, "0,1"
};

std::string CpuList(const std::vector<bool>& seen) {
    std::string out;
    for (size_t c = 0; c < seen.size(); ++c)
        if (seen[c]) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out.empty() ? "?" : out;
}

void SampleCpus(pid_t pid, std::vector<bool>* seen) {
    // Only once the child is zoder-run: before its exec it is a copy of us,
    // not yet confined.
    char commPath[64], comm[32] = {0};
    std::snprintf(commPath, sizeof commPath, "/proc/%d/comm", static_cast<int>(pid));
    if (std::FILE* f = std::fopen(commPath, "r")) {
        size_t n = std::fread(comm, 1, sizeof comm - 1, f);
        std::fclose(f);
        comm[n] = '\0';
    }
    if (std::strncmp(comm, "zoder-run", 9) != 0) return;
    char dirPath[64];
    std::snprintf(dirPath, sizeof dirPath, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(dirPath);
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[384];
        std::snprintf(path, sizeof path, "%s/%s/stat", dirPath, e->d_name);
        std::FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char* p = std::strrchr(buf, ')');
        if (p == nullptr) continue;
        // Fields after the name: state is field 3, processor field 39.
        int field = 2;
        for (++p; *p && field < 39; ++p)
            if (*p == ' ') ++field;
        int cpu = std::atoi(p);
        if (cpu >= 0 && static_cast<size_t>(cpu) < seen->size()) (*seen)[static_cast<size_t>(cpu)] = true;
    }
    closedir(dir);
}

Confined RunMixedConfined(const cpu_set_t& mask, int threads, long totalPairs,
                          std::vector<bool>* ranOn = nullptr) {
    Confined result;
    long pairs = std::max(1L, totalPairs / threads);
    int fds[2];
    if (pipe(fds) != 0) return result;
    std::string t = std::to_string(threads), n = std::to_string(pairs);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        sched_setaffinity(0, sizeof mask, &mask);
        execl(ZODER_RUN, ZODER_RUN, "-t", t.c_str(), ZODER_BENCH_DIR "/mixed.rexx", n.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    std::vector<bool> seen(CPU_SETSIZE, false);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            SampleCpus(pid, &seen);
            timespec two = {0, 2000000};
            nanosleep(&two, nullptr);
        }
    });
    std::string out;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    done = true;
    sampler.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double first = 1e30, last = -1;
    int lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        int th;
        char a[32], b[32];
        if (std::sscanf(line.c_str(), "mixed %d %31s %31s", &th, a, b) != 3) continue;
        double st = ParseClock(a), en = ParseClock(b);
        if (en < st) en += 86400;
        first = std::min(first, st);
        last = std::max(last, en);
        ++lines;
    }
    if (status != 0 || lines != threads || last <= first) {
        std::fprintf(stderr, "zoder-bench: zoder-run -t %d failed:\n%s", threads, out.c_str());
        return result;
    }
    result.rate = 2.0 * static_cast<double>(pairs * threads) / (last - first);
    result.ranOn = CpuList(seen);
    if (ranOn != nullptr)
        for (size_t c = 0; c < seen.size() && c < ranOn->size(); ++c)
            if (seen[c]) (*ranOn)[c] = true;
    return result;
}

// ---- mixed load -----------------------------------------------------------

const int kThreads[] = {1, 2, 4, 8};

struct MixedRates {
    // Set+fetch operations per second (medians), and each thread count's
    // rate over the 1-thread rate of the same round (median of the ratios,
    // so that a round on a slow minute is put against itself).
    double unpinned[4], pair[4];
    double unpinnedRatio[4], pairRatio[4];
    std::string unpinnedRanOn[4], pairRanOn[4];  // CPUs the threads were seen on
};

// As many pairs in total as take about a fifth of a second on one thread
// (pairUs: one pair's time there), split over the threads; each round runs
// every thread count unpinned and on the pair, the order turned round
// every other round.
MixedRates MeasureMixed(const Options& opt, double pairUs) {
    long totalPairs = std::max(2000L, static_cast<long>(200000.0 / std::max(pairUs, 0.1)));
    std::vector<double> rateFree[4], ratePair[4], ratioFree[4], ratioPair[4];
    std::vector<bool> ranFree[4], ranPair[4];
    for (int k = 0; k < 4; ++k) {
        ranFree[k].assign(CPU_SETSIZE, false);
        ranPair[k].assign(CPU_SETSIZE, false);
    }
    cpu_set_t pairMask;
    CPU_ZERO(&pairMask);
    CPU_SET(opt.cpuA, &pairMask);
    CPU_SET(opt.cpuB, &pairMask);
    for (int r = 0; r < 7; ++r) {
        double f[4], p[4];
        for (int j = 0; j < 4; ++j) {
            int k = r % 2 ? 3 - j : j;
            Confined cf = RunMixedConfined(g_allCpus, kThreads[k], totalPairs, &ranFree[k]);
            Confined cp = RunMixedConfined(pairMask, kThreads[k], totalPairs, &ranPair[k]);
            f[k] = cf.rate;
            p[k] = cp.rate;
        }
        for (int k = 0; k < 4; ++k) {
            rateFree[k].push_back(f[k]);
            ratePair[k].push_back(p[k]);
            ratioFree[k].push_back(f[0] > 0 ? f[k] / f[0] : 0);
            ratioPair[k].push_back(p[0] > 0 ? p[k] / p[0] : 0);
        }
    }
    MixedRates m;
    for (int k = 0; k < 4; ++k) {
        m.unpinned[k] = Median(rateFree[k]);
        m.pair[k] = Median(ratePair[k]);
        m.unpinnedRatio[k] = Median(ratioFree[k]);
        m.pairRatio[k] = Median(ratioPair[k]);
        m.unpinnedRanOn[k] = CpuList(ranFree[k]);
        m.pairRanOn[k] = CpuList(ranPair[k]);
    }
    return m;
}

void PrintMixed(const MixedRates& m) {
    std::printf("%-28s %14s %8s %14s %8s\n", "mixed set+fetch", "unpinned op/s", "x 1 thr",
                "2 CPUs op/s", "x 1 thr");
    for (int k = 0; k < 4; ++k) {
        char label[32];
        std::snprintf(label, sizeof label, "%d thread%s", kThreads[k], kThreads[k] > 1 ? "s" : "");
        std::printf("%-28s %14.0f %8.2f %14.0f %8.2f\n", label, m.unpinned[k], m.unpinnedRatio[k],
                    m.pair[k], m.pairRatio[k]);
    }
    for (int k = 0; k < 4; ++k)
        std::printf("%d thread%s ran on CPUs: unpinned %s; pair %s\n", kThreads[k], kThreads[k] > 1 ? "s" : "",
                    m.unpinnedRanOn[k].c_str(), m.pairRanOn[k].c_str());
    std::printf("(x 1 thr: median over rounds of the rate over the same round's 1-thread rate)\n");
}

const int kScaleThreads[] = {1, 2, 4, 8, 14};
constexpr int kScaleCounts = 5;

// Threads 1..14 of one process confined to one CPU, to two, to four (the
// pair and the next two the process may use) and to all the process may
// use, in interleaved rounds; each ratio is over the 1-thread rate of the
// same round and placement, given as the median and the least of the rounds.
void MeasureScaling(const Options& opt, int rounds) {
    struct Place {
        std::string name;
        cpu_set_t mask;
    } places[4];
    constexpr int kPlaces = 4;
    CPU_ZERO(&places[0].mask);
    CPU_SET(opt.cpuA, &places[0].mask);
    places[0].name = "1 CPU (" + std::to_string(opt.cpuA) + ")";
    CPU_ZERO(&places[1].mask);
    CPU_SET(opt.cpuA, &places[1].mask);
    CPU_SET(opt.cpuB, &places[1].mask);
    places[1].name = "2 CPUs (" + std::to_string(opt.cpuA) + "," + std::to_string(opt.cpuB) + ")";
    places[2].mask = places[1].mask;
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&places[2].mask) < 4; ++c)
        if (CPU_ISSET(c, &g_allCpus)) CPU_SET(c, &places[2].mask);
    std::vector<bool> four(CPU_SETSIZE, false);
    for (int c = 0; c < CPU_SETSIZE; ++c) four[static_cast<size_t>(c)] = CPU_ISSET(c, &places[2].mask);
    places[2].name = std::to_string(CPU_COUNT(&places[2].mask)) + " CPUs (" + CpuList(four) + ")";
    places[3].mask = g_allCpus;
    places[3].name = "all " + std::to_string(CPU_COUNT(&g_allCpus)) + " CPUs";
    long totalPairs = 20000;
    std::vector<double> rate[kPlaces][kScaleCounts], ratio[kPlaces][kScaleCounts];
    std::vector<bool> ran[kPlaces][kScaleCounts];
    std::vector<double> pairTrips;
    for (int p = 0; p < kPlaces; ++p)
        for (int k = 0; k < kScaleCounts; ++k) ran[p][k].assign(CPU_SETSIZE, false);
    for (int r = 0; r < rounds; ++r) {
        for (int p = 0; p < kPlaces; ++p) {
            double got[kScaleCounts];
            for (int j = 0; j < kScaleCounts; ++j) {
                int k = r % 2 ? kScaleCounts - 1 - j : j;
                Confined c = RunMixedConfined(places[p].mask, kScaleThreads[k], totalPairs);
                got[k] = c.rate;
                for (size_t i = 0; i < c.ranOn.size();) {
                    int cpu = std::atoi(c.ranOn.c_str() + i);
                    if (cpu >= 0 && cpu < CPU_SETSIZE) ran[p][k][static_cast<size_t>(cpu)] = true;
                    size_t comma = c.ranOn.find(',', i);
                    if (comma == std::string::npos) break;
                    i = comma + 1;
                }
            }
            for (int k = 0; k < kScaleCounts; ++k) {
                rate[p][k].push_back(got[k]);
                ratio[p][k].push_back(got[0] > 0 ? got[k] / got[0] : 0);
            }
            // Whether the pair was near or far just then.
            if (p == 1) pairTrips.push_back(PairRoundTrip(opt.cpuA, opt.cpuB));
        }
    }
    std::printf("%-22s %8s %14s %8s %8s  %s\n", "in process (zoder-run)", "threads", "op/s",
                "x 1 thr", "least", "threads ran on CPUs");
    for (int p = 0; p < kPlaces; ++p)
        for (int k = 0; k < kScaleCounts; ++k)
            std::printf("%-22s %8d %14.0f %8.2f %8.2f  %s\n", k == 0 ? places[p].name.c_str() : "",
                        kScaleThreads[k], Median(rate[p][k]), Median(ratio[p][k]),
                        *std::min_element(ratio[p][k].begin(), ratio[p][k].end()),
                        CpuList(ran[p][k]).c_str());
    std::sort(pairTrips.begin(), pairTrips.end());
    std::printf("(the whole process confined to the CPUs named; %d rounds, medians; x 1 thr: "
                "median of each round's rate over its 1-thread rate, least: the lowest of them; "
                "CPUs: where the process's "
                "threads were seen, sampled from /proc every 2 ms; the pair's raw round trip after "
                "each round: %.2f-%.2f us)\n",
                rounds, pairTrips.empty() ? 0.0 : pairTrips.front(), pairTrips.empty() ? 0.0 : pairTrips.back());
}

// ---- co-located: both threads on one CPU of a process allowed two ---------

// The child side of RunOps(..., colocate): the package is loaded and its
// server started while the process may use the pair (so the load sees two
// CPUs), then every thread of the process is pinned to cpu and ops.rexx runs
// in this same process with args. Exit status 0 when all went well.
int ColocatedChild(int cpu, const std::string& args) {
    char text[] =
        "call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'; call ZolLoadFuncs\n"
        "call ZodErValue 'BENCHS', 'abcdefgh'\n"
        "if ZodErValue('BENCHS') \\= 'abcdefgh' then return 1; return 0\n";
    if (!RunInstore("zoder-bench-start", text)) {
        std::fprintf(stderr, "zoder-bench: the server did not start\n");
        return 1;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    int pinned = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 1;
    while (dirent* e = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
        if (tid > 0 && sched_setaffinity(tid, sizeof one, &one) == 0) ++pinned;
    }
    closedir(dir);
    if (pinned < 2) {
        std::fprintf(stderr, "zoder-bench: found no server thread to pin\n");
        return 1;
    }
    RXSTRING arg;
    MAKERXSTRING(arg, const_cast<char*>(args.c_str()), args.size());
    SHORT programRc = 0;
    char resultBuffer[256];
    RXSTRING result;
    MAKERXSTRING(result, resultBuffer, sizeof resultBuffer);
    APIRET rc = RexxStart(1, &arg, const_cast<char*>(ZODER_BENCH_DIR "/ops.rexx"), nullptr, nullptr,
                   RXCOMMAND, nullptr, &programRc, &result);
    std::fflush(stdout);
    return rc == 0 && programRc == 0 ? 0 : 1;
}

// One CPU and co-located, alternately, three rounds each of the same ops;
// medians of the rounds, and the co-located set over the one-CPU set of the
// same round (median of the ratios).
struct Placements {
    Figures one, colocated;
    double setRatio = 0, fetchRatio = 0;
};

bool MeasurePlacements(const Options& opt, Placements* out) {
    const char* ops = "loop plain set fetch fetch4k";
    std::map<std::string, std::vector<double>> one, colo;
    std::vector<double> setRatio, fetchRatio;
    for (int r = 0; r < 3; ++r) {
        Figures a, b;
        PinThreadTo(opt.cpuA, -1);
        bool ok = RunOps(3, ops, &a);
        PinThreadTo(opt.cpuA, opt.cpuB);
        ok = ok && RunOps(3, ops, &b, opt.cpuA);
        Unpin();
        if (!ok) return false;
        for (auto& kv : a) one[kv.first].push_back(kv.second);
        for (auto& kv : b) colo[kv.first].push_back(kv.second);
        setRatio.push_back(b["set"] / a["set"]);
        fetchRatio.push_back(b["fetch"] / a["fetch"]);
    }
    for (auto& kv : one) out->one[kv.first] = Median(kv.second);
    for (auto& kv : colo) out->colocated[kv.first] = Median(kv.second);
    out->setRatio = Median(setRatio);
    out->fetchRatio = Median(fetchRatio);
    return true;
}

void PrintPlacements(Placements& p, Figures* pair = nullptr) {
    std::printf("%-40s %9s %9s %9s %9s\n", "placement of caller and server (us)", "plain", "set",
                "fetch", "4k fetch");
    if (pair != nullptr)
        std::printf("%-40s %9.3f %9.3f %9.3f %9.3f\n", "two CPUs of their own", (*pair)["plain"],
                    (*pair)["set"], (*pair)["fetch"], (*pair)["fetch4k"]);
    std::printf("%-40s %9.3f %9.3f %9.3f %9.3f\n", "process allowed one CPU", p.one["plain"],
                p.one["set"], p.one["fetch"], p.one["fetch4k"]);
    std::printf("%-40s %9.3f %9.3f %9.3f %9.3f\n", "allowed two at load, both on one CPU",
                p.colocated["plain"], p.colocated["set"], p.colocated["fetch"],
                p.colocated["fetch4k"]);
    std::printf("co-located over one CPU (median of 3 alternating rounds): set %.2f, fetch %.2f\n",
                p.setRatio, p.fetchRatio);
    if (g_pool.set > 0)
        std::printf("one CPU, the hand-off alone (set - plain - pool): %.3f us\n",
                    p.one["set"] - p.one["plain"] - g_pool.set);
}

// ---- request mutex under contention ---------------------------------------

// Threads that take one mutex over and over, holding it about 1.5 us each
// time, for a fixed time; every acquisition's wait is recorded. The layer's
// mutex and a pthread_mutex run in the same harness, one after the other.
struct Contention {
    double worstUs = 0, p99Us = 0;
    double minShare = 0;  // the smallest thread's acquisitions over the fair share
    double perSecond = 0;
};

struct LayerLock {
    HMTX h = 0;
    bool Open() { return DosCreateMutexSem(nullptr, &h, 0, false) == NO_ERROR; }
    void Lock() { DosRequestMutexSem(h, SEM_INDEFINITE_WAIT); }
    void Unlock() { DosReleaseMutexSem(h); }
    void Close() { DosCloseMutexSem(h); }
};

struct PthreadLock {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    bool Open() { return true; }
    void Lock() { pthread_mutex_lock(&m); }
    void Unlock() { pthread_mutex_unlock(&m); }
    void Close() {}
};

void HoldFor(double seconds) {
    double until = Now() + seconds;
    while (Now() < until) {
    }
}

template <typename Lock>
Contention Contend(int threads, double seconds) {
    Lock lock;
    Contention c;
    if (!lock.Open()) return c;
    std::vector<std::vector<float>> waits(static_cast<size_t>(threads));
    std::vector<long> counts(static_cast<size_t>(threads), 0);
    std::atomic<int> started{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<float>& mine = waits[static_cast<size_t>(t)];
            mine.reserve(1 << 20);
            started.fetch_add(1);
            while (!go.load()) {
            }
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                double t0 = Now();
                lock.Lock();
                double t1 = Now();
                HoldFor(1.5e-6);
                lock.Unlock();
                mine.push_back(static_cast<float>((t1 - t0) * 1e6));
                ++n;
            }
            counts[static_cast<size_t>(t)] = n;
        });
    }
    while (started.load() < threads) {
    }
    double t0 = Now();
    go.store(true);
    timespec d = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
    stop.store(true);
    for (auto& th : pool) th.join();
    double elapsed = Now() - t0;
    lock.Close();
    std::vector<float> all;
    long total = 0, least = -1;
    for (int t = 0; t < threads; ++t) {
        all.insert(all.end(), waits[static_cast<size_t>(t)].begin(), waits[static_cast<size_t>(t)].end());
        total += counts[static_cast<size_t>(t)];
        if (least < 0 || counts[static_cast<size_t>(t)] < least) least = counts[static_cast<size_t>(t)];
    }
    if (all.empty() || total == 0) return c;
    std::sort(all.begin(), all.end());
    c.worstUs = all.back();
    c.p99Us = all[all.size() * 99 / 100];
    c.minShare = static_cast<double>(least) * threads / static_cast<double>(total);
    c.perSecond = static_cast<double>(total) / elapsed;
    return c;
}

struct ContentionRow {
    int threads;
    Contention layer, pthread;
};

// Three rounds per thread count, the two kinds interleaved: the worst wait
// is the worst of all rounds, the least share the least of all, the p99
// and the rate medians.
std::vector<ContentionRow> MeasureContention() {
    std::vector<ContentionRow> rows;
    for (int threads : {4, 8}) {
        std::vector<Contention> l, p;
        for (int r = 0; r < 3; ++r) {
            l.push_back(Contend<LayerLock>(threads, 0.5));
            p.push_back(Contend<PthreadLock>(threads, 0.5));
        }
        auto fold = [](const std::vector<Contention>& v) {
            Contention out;
            std::vector<double> p99, rate;
            out.minShare = 1e30;
            for (const Contention& c : v) {
                out.worstUs = std::max(out.worstUs, c.worstUs);
                out.minShare = std::min(out.minShare, c.minShare);
                p99.push_back(c.p99Us);
                rate.push_back(c.perSecond);
            }
            out.p99Us = Median(p99);
            out.perSecond = Median(rate);
            return out;
        };
        rows.push_back({threads, fold(l), fold(p)});
    }
    return rows;
}

void PrintContention(const std::vector<ContentionRow>& rows) {
    std::printf("%-28s %11s %9s %10s %12s\n", "mutex, held 1.5 us, unpinned", "worst us",
                "p99 us", "min share", "acquired/s");
    for (const ContentionRow& r : rows) {
        char label[48];
        std::snprintf(label, sizeof label, "%d threads: layer", r.threads);
        std::printf("%-28s %11.0f %9.1f %10.2f %12.0f\n", label, r.layer.worstUs, r.layer.p99Us,
                    r.layer.minShare, r.layer.perSecond);
        std::snprintf(label, sizeof label, "%d threads: pthread_mutex", r.threads);
        std::printf("%-28s %11.0f %9.1f %10.2f %12.0f\n", label, r.pthread.worstUs, r.pthread.p99Us,
                    r.pthread.minShare, r.pthread.perSecond);
        std::printf("%-28s %11.2f %9.2f %10s %12.2f\n", "  layer / pthread_mutex",
                    r.layer.worstUs / std::max(r.pthread.worstUs, 1e-3),
                    r.layer.p99Us / std::max(r.pthread.p99Us, 1e-3), "",
                    r.layer.perSecond / std::max(r.pthread.perSecond, 1e-3));
    }
    std::printf("(3 rounds of 0.5 s each: worst of all rounds, least share of all, p99 and "
                "rate medians; share 1.00 = fair)\n");
}

int Usage() {
    std::fprintf(stderr, "usage: zoder-bench [-c CPU,CPU] [-r ROUNDS] [-s | -i | -l | -m | -p | -t | -x]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--colocated") == 0) {
        std::string args;
        for (int i = 3; i < argc; ++i) args += std::string(i > 3 ? " " : "") + argv[i];
        return ColocatedChild(std::atoi(argv[2]), args);
    }
    {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        g_self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
    }
    Options opt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d,%d", &opt.cpuA, &opt.cpuB) != 2) return Usage();
        } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            opt.rounds = std::atoi(argv[++i]);
            if (opt.rounds < 3 || opt.rounds > 51) return Usage();
        } else if (std::strcmp(argv[i], "-s") == 0) {
            opt.skipIdle = true;
        } else if (std::strcmp(argv[i], "-m") == 0) {
            opt.mixedOnly = true;
        } else if (std::strcmp(argv[i], "-t") == 0) {
            opt.scalingOnly = true;
        } else if (std::strcmp(argv[i], "-p") == 0) {
            opt.placementOnly = true;
        } else if (std::strcmp(argv[i], "-x") == 0) {
            opt.contentionOnly = true;
        } else if (std::strcmp(argv[i], "-l") == 0) {
            opt.layerOnly = true;
        } else if (std::strcmp(argv[i], "-i") == 0) {
            opt.idleOnly = true;
        } else {
            return Usage();
        }
    }
    double begun = Now();
    sched_getaffinity(0, sizeof g_allCpus, &g_allCpus);
    OsSupportInit();  // the layer's spin policy, from the mask we started with
    int ncpu = CPU_COUNT(&g_allCpus);
    if (opt.cpuA < 0) {
        for (int c = 0; c < CPU_SETSIZE && opt.cpuB < 0; ++c) {
            if (!CPU_ISSET(c, &g_allCpus)) continue;
            if (opt.cpuA < 0)
                opt.cpuA = c;
            else
                opt.cpuB = c;
        }
    }
    if (opt.cpuA < 0 || opt.cpuB < 0 || opt.cpuA == opt.cpuB || !CPU_ISSET(opt.cpuA, &g_allCpus) ||
        !CPU_ISSET(opt.cpuB, &g_allCpus)) {
        std::fprintf(stderr, "zoder-bench: needs two distinct CPUs that the process may use\n");
        return 2;
    }
    setenv("REGINA_ADDON_DIR", ZODER_LIB_DIR, 1);
    g_poolRounds = opt.rounds;
    if (opt.idleOnly) {
        double others = 0;
        double us = IdleCpuMicros(&others);
        PrintIdle(us, others);
        return us < 0 ? 1 : 0;
    }

    if (opt.layerOnly) {
        LayerCost lc = MeasureLayer(opt.cpuA, opt.cpuB);
        std::printf("hand-off alone on CPUs %d,%d: exchange %.2f round trips, request (mutex + exchange) %.2f\n",
                    opt.cpuA, opt.cpuB, lc.exchange, lc.request);
        return 0;
    }
    if (opt.mixedOnly) {
        PrintMixed(MeasureMixed(opt, 1.5));
        return 0;
    }
    if (opt.scalingOnly) {
        MeasureScaling(opt, opt.rounds);
        return 0;
    }
    if (opt.contentionOnly) {
        PrintContention(MeasureContention());
        return 0;
    }
    if (opt.placementOnly) {
        Placements pl;
        if (!MeasurePlacements(opt, &pl)) return 1;
        PrintPlacements(pl);
        return 0;
    }
    LayerCost layer = MeasureLayer(opt.cpuA, opt.cpuB);
    if (!MeasurePool(opt.cpuA)) {
        std::fprintf(stderr, "zoder-bench: the pool measurement failed\n");
        return 1;
    }

    // Per-operation rounds on the pair, repeated while the pair's round
    // trip moves under them.
    Figures fig;
    double rttBefore = 0, rttAfter = 0;
    int attempt = 0;
    double bestDrift = 1e30;
    for (int tries = 1; tries <= 4; ++tries) {
        double before = PairRoundTrip(opt.cpuA, opt.cpuB);
        Figures f;
        PinThreadTo(opt.cpuA, opt.cpuB);
        bool ok = RunOps(opt.rounds, "", &f);
        Unpin();
        if (!ok) return 1;
        double after = PairRoundTrip(opt.cpuA, opt.cpuB);
        double drift = std::max(before, after) / std::min(before, after) - 1;
        if (drift < bestDrift) {
            bestDrift = drift;
            fig = f;
            rttBefore = before;
            rttAfter = after;
            attempt = tries;
        }
        if (drift <= 0.25) break;
    }
    double rtt = (rttBefore + rttAfter) / 2;

    Placements placed;
    bool placedOk = MeasurePlacements(opt, &placed);
    double cvOne = Median({CondvarExchange(opt.cpuA, -1, 20000), CondvarExchange(opt.cpuA, -1, 20000),
                           CondvarExchange(opt.cpuA, -1, 20000)});
    double cvPair = Median({CondvarExchange(opt.cpuA, opt.cpuB, 5000),
                            CondvarExchange(opt.cpuA, opt.cpuB, 5000),
                            CondvarExchange(opt.cpuA, opt.cpuB, 5000)});

    MixedRates mixed = MeasureMixed(opt, fig["set"] + fig["fetch"] + 2 * fig["loop"]);
    std::vector<ContentionRow> contention = MeasureContention();

    double idleOthers = 0;
    double idleUs = opt.skipIdle ? -2 : IdleCpuMicros(&idleOthers);

    // ---- report ----
    double plain = fig["plain"];
    std::printf("zoder-bench: %d CPUs; pinned to CPUs %d,%d; raw round trip %.3f us before, "
                "%.3f us after (attempt %d); rounds %d\n",
                ncpu, opt.cpuA, opt.cpuB, rttBefore, rttAfter, attempt, opt.rounds);
    std::printf("REXX figures are per operation, the bare loop (%.3f us) taken off.\n\n", fig["loop"]);
    std::printf("%-28s %9s %8s %9s %11s\n", "operation (2 CPUs)", "us", "x plain", "pool us",
                "round trips");
    struct Row {
        const char* label;
        const char* key;
        double pool;  // < 0: no hand-off
    } rows[] = {
        {"plain call (ZodErPrfClose)", "plain", -1},
        {"ZodErValue set", "set", g_pool.set},
        {"ZodErValue short fetch", "fetch", g_pool.fetch},
        {"ZodErValue 4 KiB fetch", "fetch4k", g_pool.fetch4k},
        {"ZodErDrop", "drop", g_pool.drop},
        {"VALUE ENVIRONMENT set", "envset", -1},
        {"VALUE ENVIRONMENT fetch", "envfetch", -1},
    };
    for (const Row& row : rows) {
        double us = fig[row.key];
        if (row.pool < 0)
            std::printf("%-28s %9.3f %8.2f %9s %11s\n", row.label, us, us / plain, "-", "-");
        else
            std::printf("%-28s %9.3f %8.2f %9.3f %11.2f\n", row.label, us, us / plain, row.pool,
                        (us - plain - row.pool) / rtt);
    }
    std::printf("hand-off in round trips = (us - plain call - pool us) / %.3f us\n", rtt);
    std::printf("the hand-off alone, no interpreter: exchange %.2f round trips, request (mutex + "
                "exchange) %.2f\n\n",
                layer.exchange, layer.request);

    if (placedOk) PrintPlacements(placed, &fig);
    std::printf("exchange over mutex+condvar events: %.3f us on one CPU, %.3f us on the pair "
                "(%.1f round trips)\n\n",
                cvOne, cvPair, cvPair / rtt);

    PrintMixed(mixed);
    std::printf("\n");
    MeasureScaling(opt, 5);
    std::printf("\n");
    PrintContention(contention);
    if (idleUs != -2) {
        std::printf("\n");
        PrintIdle(idleUs, idleOthers);
    }
    std::printf("\nrun took %.1f s\n", Now() - begun);
    return 0;
}
