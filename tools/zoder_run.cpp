// zoder-run: runs one REXX program on several threads of one process, each
// thread running it a number of times, every run a new RexxStart. The
// package's shared variables are per process, so this is the way to use them
// from the command line across threads.
//
//   zoder-run [-t THREADS] [-r REPEAT] PROGRAM [ARG...]

#define INCL_RXFUNC
#define INCL_RXSYSEXIT
#define INCL_RXARI
#include <rexxsaa.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "platform/os_syscall.h"

#ifndef ZODER_VERSION
#define ZODER_VERSION "unknown"
#endif

namespace {

const long kMaxThreads = 1024;
const long kMaxRepeat = 100000000;

struct Options {
    long threads = 1;
    long repeat = 1;
    std::string program;  // the file found for the name given
    std::string args;     // the ARGs, joined by blanks
};

const char kUsage[] = "usage: zoder-run [-t THREADS] [-r REPEAT] PROGRAM [ARG...]\n";

int Usage() {
    std::fputs(kUsage, stderr);
    std::fputs("Try 'zoder-run --help'.\n", stderr);
    return 2;
}

int Help() {
    std::fputs(kUsage, stdout);
    std::printf(
        "Runs a REXX program on THREADS threads of one process at once (default 1),\n"
        "each thread REPEAT times one after another (default 1), so that the runs\n"
        "share the zoder package's variables. Each run's argument string is its\n"
        "thread number, then the ARGs.\n"
        "\n"
        "PROGRAM is found as regina finds it: a name with a '/' from the current\n"
        "directory, any other name in REGINA_MACROS, then PATH; each as given, then\n"
        "with the suffixes of REGINA_SUFFIXES and .rexx, .rex, .cmd, .rx.\n"
        "\n"
        "  -t THREADS   threads running at once, 1 to %ld\n"
        "  -r REPEAT    runs on each thread, 1 to %ld\n"
        "  -h, --help   show this text\n"
        "  --version    show the version\n"
        "\n"
        "Exit status: 0 when every run returned 0 or nothing, 1 when a run failed,\n"
        "2 for a bad command line or a program not found. SIGINT, SIGTERM and\n"
        "SIGHUP raise HALT in every running program and start no further run.\n"
        "See zoder-run(1).\n",
        kMaxThreads, kMaxRepeat);
    return 0;
}

bool ParseCount(const char* text, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
    *out = v;
    return true;
}

// ---- Finding the program, as regina 3.6 does ----

bool IsProgramFile(const std::string& path) {
    struct stat st;
    return os::Stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Suffixes tried after the name as given: REGINA_SUFFIXES (blank, comma or
// colon separated, the dot optional), then Regina's own.
std::vector<std::string> ProgramSuffixes() {
    std::vector<std::string> suffixes;
    const char* extra = std::getenv("REGINA_SUFFIXES");
    std::string item;
    for (const char* p = extra ? extra : "";; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == ':') {
            if (!item.empty()) suffixes.push_back(item[0] == '.' ? item : "." + item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    for (const char* s : {".rexx", ".rex", ".cmd", ".rx"}) suffixes.push_back(s);
    return suffixes;
}

std::string FindWithSuffix(const std::string& base, const std::vector<std::string>& suffixes) {
    if (IsProgramFile(base)) return base;
    for (const std::string& s : suffixes)
        if (IsProgramFile(base + s)) return base + s;
    return "";
}

// A name with a '/' is taken from the current directory; any other is
// looked up in REGINA_MACROS, then PATH (an empty entry is the current
// directory, an empty list has none), never in the current directory as
// such. The result always
// holds a '/', so that RexxStart takes it as a path and does not search.
std::string FindProgram(const std::string& name) {
    std::vector<std::string> suffixes = ProgramSuffixes();
    if (name.find('/') != std::string::npos) return FindWithSuffix(name, suffixes);
    for (const char* var : {"REGINA_MACROS", "PATH"}) {
        const char* list = std::getenv(var);
        if (list == nullptr || *list == '\0') continue;
        std::string dir;
        for (const char* p = list;; ++p) {
            if (*p == ':' || *p == '\0') {
                std::string found = FindWithSuffix((dir.empty() ? "." : dir) + "/" + name, suffixes);
                if (!found.empty()) return found;
                dir.clear();
                if (*p == '\0') break;
            } else {
                dir += *p;
            }
        }
    }
    return "";
}

// ---- A program's result ----

// Whether a result is the number zero as REXX compares it: '0', '00',
// ' 0.0 ', '-0', '0E3'.
bool IsNumericZero(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ') ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        ++i;
        while (i < n && s[i] == ' ') ++i;
    }
    size_t digits = 0;
    bool nonZero = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) nonZero |= s[i] != '0';
    if (i < n && s[i] == '.')
        for (++i; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) nonZero |= s[i] != '0';
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t expDigits = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) ++expDigits;
        if (expDigits == 0) return false;
    }
    while (i < n && s[i] == ' ') ++i;
    return i == n && !nonZero;
}

// ---- Signals ----
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by the
// main thread with sigwait while the runs go on: the kernel would otherwise
// run Regina's handler on whatever thread it picks, the main thread
// included, which has no interpreter instance. The main thread sets the
// stop flag and sends the halt signal to each thread inside a run; the
// handler, on that thread, raises HALT in its own instance (Regina keeps one
// per thread and halts the caller's). The last worker to end wakes the main
// thread with the done signal; zoder-run has no thread of its own besides.

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
sigset_t g_takenSignals;
sigset_t g_startMask;
int g_haltSignal = 0;
int g_doneSignal = 0;
pthread_t g_mainThread;
std::atomic<long> g_workersLeft{0};

struct Worker {
    std::atomic<bool> inRun{false};
    std::atomic<bool> started{false};
    pthread_t handle{};
};
Worker g_workers[kMaxThreads];
thread_local Worker* t_worker = nullptr;

// Raises HALT in the calling thread's running program: RexxSetHalt acts on
// the instance of the thread that calls it, whatever ids it is given.
// Regina's own handlers are not called: the one for SIGHUP frees memory,
// which a signal handler must not do.
void HaltThisRun() {
    RexxSetHalt(static_cast<LONG>(getpid()), static_cast<LONG>(syscall(SYS_gettid)));
}

extern "C" void OnHaltSignal(int) {
    int savedErrno = errno;
    if (t_worker != nullptr && t_worker->inRun.load()) HaltThisRun();
    errno = savedErrno;
}

// A child that Regina forks for a command gets the signal mask zoder-run
// was started with, not the blocked one.
extern "C" void RestoreMaskInChild() { os::SignalMask(SIG_SETMASK, &g_startMask, nullptr); }

// Counts workers that have ended or will never start; the one that
// brings the count to 0 wakes the main thread.
void WorkersEnded(long count) {
    if (g_workersLeft.fetch_sub(count) == count) os::SignalThread(g_mainThread, g_doneSignal);
}

// On the main thread: takes the signals until every worker has ended.
void TakeSignalsUntilDone() {
    for (;;) {
        int sig = 0;
        if (os::SignalWait(&g_takenSignals, &sig) != 0) continue;
        if (sig == g_doneSignal) return;
        g_signal.store(sig);
        g_stop.store(true);
        for (Worker& w : g_workers)
            if (w.started.load() && w.inRun.load()) os::SignalThread(w.handle, g_haltSignal);
    }
}

// Returns false when the signals cannot be set up.
bool SetUpSignals() {
    g_haltSignal = SIGRTMIN + 1;
    g_doneSignal = SIGRTMIN + 2;
    g_mainThread = pthread_self();
    sigemptyset(&g_takenSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, g_doneSignal}) sigaddset(&g_takenSignals, sig);
    if (os::SignalMask(SIG_BLOCK, &g_takenSignals, &g_startMask) != 0) return false;
    // Taken as regina takes them, even when they were ignored at the start.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) os::SignalAction(sig, &sa, nullptr);
    sa.sa_handler = OnHaltSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a program in SLEEP or a read wakes up
    if (os::SignalAction(g_haltSignal, &sa, nullptr) != 0) return false;
    return pthread_atfork(nullptr, nullptr, RestoreMaskInChild) == 0;
}

// ---- Runs ----

// Every thread waits here so that all make their first calls together.
class StartGate {
public:
    explicit StartGate(long n) : waiting_(n) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ <= 0) {
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [this] { return waiting_ <= 0; });
    }

    // Threads that will never arrive.
    void Cancel(long missing) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ -= missing;
        if (waiting_ <= 0) cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long waiting_;
};

// Output of SAY and trace lines, one whole line at a time: Regina writes a
// line and its line end separately, so lines of threads running at once
// would otherwise run into each other.
std::mutex g_outputLock;

LONG RunExit(LONG exitNumber, LONG subfunction, PEXIT parms) {
    if (exitNumber == RXINI && subfunction == RXINIEXT) {
        // From here on the run's instance exists and a halt reaches it; a
        // signal taken before this point is applied now.
        t_worker->inRun.store(true);
        if (g_stop.load()) HaltThisRun();
        return RXEXIT_NOT_HANDLED;
    }
    if (exitNumber != RXSIO || (subfunction != RXSIOSAY && subfunction != RXSIOTRC))
        return RXEXIT_NOT_HANDLED;
    const RXSTRING& text = reinterpret_cast<RXSIOSAY_PARM*>(parms)->rxsio_string;
    std::FILE* stream = subfunction == RXSIOSAY ? stdout : stderr;
    std::lock_guard<std::mutex> guard(g_outputLock);
    if (text.strptr != nullptr) std::fwrite(text.strptr, 1, text.strlength, stream);
    std::fputc('\n', stream);
    if (stream == stdout) std::fflush(stdout);
    return RXEXIT_HANDLED;
}

const char kRunExitName[] = "ZoderRunExit";

// Runs the program once; returns an empty string on success, else why not.
std::string RunOnce(const Options& opt, long thread) {
    std::string argText = std::to_string(thread);
    if (!opt.args.empty()) argText += " " + opt.args;
    RXSTRING arg;
    MAKERXSTRING(arg, &argText[0], argText.size());
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    SHORT programRc = 0;
    RXSYSEXIT exits[3];
    exits[0].sysexit_name = const_cast<char*>(kRunExitName);
    exits[0].sysexit_code = RXSIO;
    exits[1].sysexit_name = const_cast<char*>(kRunExitName);
    exits[1].sysexit_code = RXINI;
    exits[2].sysexit_name = nullptr;
    exits[2].sysexit_code = RXENDLST;
    APIRET rc = RexxStart(1, &arg, opt.program.c_str(), nullptr, nullptr, RXCOMMAND, exits,
                          &programRc, &result);
    t_worker->inRun.store(false);
    std::string why;
    std::string value(result.strptr ? result.strptr : "", result.strptr ? result.strlength : 0);
    if (static_cast<long>(rc) < 0) {
        why = "REXX error " + std::to_string(-static_cast<long>(rc));
    } else if (rc != 0) {
        why = "RexxStart returned " + std::to_string(static_cast<long>(rc));
    } else if (result.strptr != nullptr && !value.empty() && !IsNumericZero(value)) {
        why = "the program returned " + value;
    }
    if (result.strptr != nullptr && result.strptr != buffer) RexxFreeMemory(result.strptr);
    return why;
}

}  // namespace

namespace {

int Main(int argc, char** argv) {
    Options opt;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Help();
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("zoder-run %s\n", ZODER_VERSION);
            return 0;
        }
        long* target = nullptr;
        long max = 0;
        if (std::strcmp(argv[i], "-t") == 0) {
            target = &opt.threads;
            max = kMaxThreads;
        } else if (std::strcmp(argv[i], "-r") == 0) {
            target = &opt.repeat;
            max = kMaxRepeat;
        } else {
            std::fprintf(stderr, "zoder-run: unknown option '%s' (see zoder-run --help)\n", argv[i]);
            return 2;
        }
        if (i + 1 >= argc || !ParseCount(argv[i + 1], max, target)) {
            std::fprintf(stderr, "zoder-run: %s wants a count from 1 to %ld\n", argv[i], max);
            return 2;
        }
        ++i;
    }
    if (i >= argc) return Usage();
    const char* name = argv[i++];
    for (; i < argc; ++i) {
        if (!opt.args.empty()) opt.args += ' ';
        opt.args += argv[i];
    }
    // Regina would report a missing program once per run, and runs a
    // directory as an empty program: refuse both here, once.
    opt.program = FindProgram(name);
    struct stat st;
    if (opt.program.empty()) {
        if (std::strchr(name, '/') != nullptr && os::Stat(name, &st) == 0 && S_ISDIR(st.st_mode))
            std::fprintf(stderr, "zoder-run: %s: is a directory\n", name);
        else if (std::strchr(name, '/') != nullptr)
            std::fprintf(stderr, "zoder-run: %s: not found\n", name);
        else
            std::fprintf(stderr, "zoder-run: %s: not found in REGINA_MACROS or PATH "
                                 "(for a program here, give ./%s)\n", name, name);
        return 2;
    }
    int probe = os::Open(opt.program.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (probe < 0) {
        std::fprintf(stderr, "zoder-run: cannot read %s: %s\n", opt.program.c_str(),
                     std::strerror(errno));
        return 2;
    }
    os::Close(probe);

    if (!SetUpSignals()) {
        std::fprintf(stderr, "zoder-run: cannot set up signal handling: %s\n", std::strerror(errno));
        return 2;
    }

    StartGate gate(opt.threads);
    g_workersLeft.store(opt.threads);
    int failures = 0;
    std::vector<std::thread> workers;
    for (long t = 1; t <= opt.threads; ++t) {
        try {
            workers.emplace_back([&, t] {
            Worker& self = g_workers[t - 1];
            self.handle = pthread_self();
            self.started.store(true);
            t_worker = &self;
            // Exits are registered per thread in Regina.
            RexxRegisterExitExe(kRunExitName, RunExit, nullptr);
            gate.ArriveAndWait();
            for (long r = 1; r <= opt.repeat && !g_stop.load(); ++r) {
                // Nothing thrown leaves a thread: a run without memory failed.
                std::string why;
                bool held = true;
                try {
                    why = RunOnce(opt, t);
                } catch (const std::exception&) {
                    held = false;
                }
                if (held && why.empty()) continue;
                std::lock_guard<std::mutex> guard(g_outputLock);
                ++failures;
                std::fprintf(stderr, "zoder-run: thread %ld run %ld failed: %s\n", t, r,
                             held ? why.c_str() : "out of memory");
            }
            WorkersEnded(1);
            });
        } catch (const std::exception& e) {
            // The threads started run; the ones missing count as failed.
            std::lock_guard<std::mutex> guard(g_outputLock);
            failures += static_cast<int>(opt.threads - t + 1);
            std::fprintf(stderr, "zoder-run: cannot start thread %ld: %s\n", t, e.what());
            gate.Cancel(opt.threads - t + 1);
            WorkersEnded(opt.threads - t + 1);
            break;
        }
    }
    TakeSignalsUntilDone();
    for (std::thread& w : workers) w.join();
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Nothing thrown leaves the program: before the threads start, only
// memory can run out.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception&) {
        std::fputs("zoder-run: out of memory\n", stderr);
        return 1;
    }
}
