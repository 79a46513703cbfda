// The end of a process whose main ends with pthread_exit, with the layer's
// calls failed through its fault seam: the package is linked in, as in the
// unit tests, and main really ends with pthread_exit.
//
//   process_end_host CASE   prints "process_end CASE: passed" from the
//                           process's end, once its last thread was done
//
// Case main-goes-on: main itself goes on after the package's only host
// thread ended.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/frame.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

const char* g_case = "";
pthread_t g_main;
std::atomic<bool> g_lastDone{false};
int g_looksToSee = 0;
OsCall g_looked = OSCALL_ProcessCountOpen;

std::string SetValue(const char* name, const char* value) {
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>(name), std::strlen(name));
    MAKERXSTRING(argv[1], const_cast<char*>(value), std::strlen(value));
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    if (ZodErValue("ZodErValue", 2, argv, "SESSION", &result) != 0) return "<40>";
    return std::string(result.strptr, result.strlength);
}

int Looks() {
    char buf[65536];
    std::string log = OsTestLogJoined(buf, sizeof buf, "ProcessCount");
    std::string entry = OsCallName(g_looked);
    int n = 0;
    for (size_t at = 0; (at = log.find(entry, at)) != std::string::npos; at += entry.size()) ++n;
    return n;
}

// From the exit list's atexit handler, registered first so it runs last.
void EndedAfterTheLast() {
    if (!g_lastDone.load()) {
        std::printf("FAIL %s: the process ended before its last thread was done\n", g_case);
        std::fflush(stdout);
        _exit(9);
    }
    std::printf("process_end %s: passed\n", g_case);
    std::fflush(stdout);
}

void* LastThread(void*) {
    if (pthread_join(g_main, nullptr) != 0) _exit(5);
    // Each look that could not read keeps the process: it is still here
    // to see them all.
    for (int ms = 0; Looks() < g_looksToSee; ++ms) {
        if (ms > 60000) {
            std::printf("FAIL %s: the server did not look (%d)\n", g_case, Looks());
            _exit(6);
        }
        usleep(1000);
    }
    SetValue("LAST", "done");
    g_lastDone = true;
    return nullptr;
}

struct Case {
    const char* name;
    OsCall call;
    long rc;
    unsigned count;
    int looks;  // undecided looks to wait for
};

// Main never calls the package; its only worker loads it, calls it and
// ends, which begins the watch: main goes on through the server's looks,
// and the process is not ended under it.
void* OnlyWorker(void*) {
    if (ModuleEntry(0, 0) != 1) _exit(3);
    if (SetValue("W", "1") == "<40>") _exit(3);
    return nullptr;
}

int MainGoesOn() {
    g_looked = OSCALL_ProcessCountRead;
    pthread_t t;
    if (pthread_create(&t, nullptr, OnlyWorker, nullptr) != 0 || pthread_join(t, nullptr) != 0) return 3;
    for (int ms = 0; Looks() < 10; ++ms) {
        if (ms > 60000) {
            std::printf("FAIL %s: the server did not look (%d)\n", g_case, Looks());
            return 6;
        }
        usleep(1000);
    }
    if (SetValue("LAST", "done") == "<40>") {
        std::printf("FAIL %s: main's call after the looks\n", g_case);
        return 7;
    }
    g_lastDone = true;
    return 0;
}

const Case kCases[] = {
    {"no-descriptor", OSCALL_ProcessCountOpen, EMFILE, 10, 10},
    {"no-proc", OSCALL_ProcessCountOpen, ENOENT, 10, 10},
    {"no-memory", OSCALL_ProcessCountOpen, ENOMEM, 10, 10},
    {"read-fails", OSCALL_ProcessCountRead, EIO, 10, 10},
    {"no-such-task", OSCALL_ProcessCountRead, ESRCH, 10, 10},
    // No server thread: nothing of the package's is left, so the last
    // thread's own end ends the process.
    {"no-server-thread", OSCALL_DosCreateThread, ERROR_MAX_THRDS_REACHED, 1000, 0},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_case = argv[1];
    if (std::strcmp(argv[1], "main-goes-on") == 0) {
        std::atexit(EndedAfterTheLast);
        OsTestRecord(true);
        return MainGoesOn();
    }
    const Case* c = nullptr;
    for (const Case& k : kCases)
        if (std::strcmp(k.name, argv[1]) == 0) c = &k;
    if (c == nullptr) return 2;
    std::atexit(EndedAfterTheLast);
    if (ModuleEntry(0, 0) != 1) return 3;
    OsTestRecord(true);
    g_looked = c->call;
    g_looksToSee = c->looks;
    OsTestFail(c->call, 1, c->rc, c->count);
    SetValue("A", "1");
    ULONG changes;
    if (OsPackageThreads(&changes) != (c->call == OSCALL_DosCreateThread ? 0u : 1u)) return 4;
    g_main = pthread_self();
    pthread_t t;
    if (pthread_create(&t, nullptr, LastThread, nullptr) != 0) return 3;
    pthread_detach(t);
    pthread_exit(nullptr);
}
