// zoder-run: runs one REXX program on several threads of one process, each
// thread running it a number of times, every run a new RexxStart. The
// package's shared variables are per process, so this is the way to use them
// from the command line across threads.
//
//   zoder-run [-t THREADS] [-r REPEAT] PROGRAM [ARG...]

#define INCL_RXFUNC
#define INCL_RXSYSEXIT
#include <rexxsaa.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

namespace {

struct Options {
    long threads = 1;
    long repeat = 1;
    const char* program = nullptr;
    std::string args;  // the ARGs, joined by blanks
};

int Usage() {
    std::fprintf(stderr, "usage: zoder-run [-t THREADS] [-r REPEAT] PROGRAM [ARG...]\n");
    return 2;
}

bool ParseCount(const char* text, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
    *out = v;
    return true;
}

// Every thread waits here so that all make their first calls together.
class StartGate {
public:
    explicit StartGate(long n) : waiting_(n) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [this] { return waiting_ == 0; });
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

LONG LineOutputExit(LONG exitNumber, LONG subfunction, PEXIT parms) {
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

const char kOutputExitName[] = "ZoderRunOutput";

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
    RXSYSEXIT exits[2];
    exits[0].sysexit_name = const_cast<char*>(kOutputExitName);
    exits[0].sysexit_code = RXSIO;
    exits[1].sysexit_name = nullptr;
    exits[1].sysexit_code = RXENDLST;
    APIRET rc = RexxStart(1, &arg, opt.program, nullptr, nullptr, RXCOMMAND, exits, &programRc,
                          &result);
    std::string why;
    std::string value(result.strptr ? result.strptr : "", result.strptr ? result.strlength : 0);
    if (rc != 0) {
        why = "RexxStart returned " + std::to_string(static_cast<long>(rc));
    } else if (result.strptr != nullptr && !(value.empty() || value == "0")) {
        why = "the program returned " + value;
    }
    if (result.strptr != nullptr && result.strptr != buffer) RexxFreeMemory(result.strptr);
    return why;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        long* target = nullptr;
        long max = 0;
        if (std::strcmp(argv[i], "-t") == 0) {
            target = &opt.threads;
            max = 1024;
        } else if (std::strcmp(argv[i], "-r") == 0) {
            target = &opt.repeat;
            max = 100000000;
        } else {
            return Usage();
        }
        if (i + 1 >= argc || !ParseCount(argv[i + 1], max, target)) {
            std::fprintf(stderr, "zoder-run: %s wants a count from 1 to %ld\n", argv[i], max);
            return 2;
        }
        ++i;
    }
    if (i >= argc) return Usage();
    opt.program = argv[i++];
    for (; i < argc; ++i) {
        if (!opt.args.empty()) opt.args += ' ';
        opt.args += argv[i];
    }
    // Regina would report a missing program once per run, and runs a
    // directory as an empty program: refuse both here, once.
    struct stat st;
    std::FILE* probe = std::fopen(opt.program, "r");
    int openError = errno;
    if (probe == nullptr || fstat(fileno(probe), &st) != 0 || S_ISDIR(st.st_mode)) {
        if (probe != nullptr) std::fclose(probe);
        std::fprintf(stderr, "zoder-run: cannot read %s: %s\n", opt.program,
                     std::strerror(probe == nullptr ? openError : EISDIR));
        return 2;
    }
    std::fclose(probe);

    StartGate gate(opt.threads);
    int failures = 0;
    std::vector<std::thread> workers;
    for (long t = 1; t <= opt.threads; ++t) {
        workers.emplace_back([&, t] {
            // Exits are registered per thread in Regina.
            RexxRegisterExitExe(kOutputExitName, LineOutputExit, nullptr);
            gate.ArriveAndWait();
            for (long r = 1; r <= opt.repeat; ++r) {
                std::string why = RunOnce(opt, t);
                if (why.empty()) continue;
                std::lock_guard<std::mutex> guard(g_outputLock);
                ++failures;
                std::fprintf(stderr, "zoder-run: thread %ld run %ld failed: %s\n", t, r, why.c_str());
            }
        });
    }
    for (std::thread& w : workers) w.join();
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
