// The process exit list and process exit. The list runs once, from an atexit
// handler, at a normal end of the process (return from main or exit()), with
// TC_EXIT; routines run in ascending invocation order, each handing on with
// DosExitList(EXLST_EXIT). Also the kernel's count of the process's threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>

#include "platform/os_services.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"

namespace {

constexpr int kExitListMax = 32;

struct ExitEntry {
    PFNEXITLIST pfn;
    ULONG order;
};

std::mutex g_lock;  // trivially destructible: usable while the process ends
ExitEntry g_list[kExitListMax];
int g_count = 0;
bool g_atexitInstalled = false;
bool g_running = false;          // the list is being run
std::atomic<bool> g_ran{false};  // it has run: it runs once

void RunExitList(ULONG termCode) {
    if (g_ran.exchange(true)) return;
    ExitEntry list[kExitListMax];
    int count;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        count = g_count;
        for (int i = 0; i < count; ++i) list[i] = g_list[i];
        g_count = 0;
        g_running = true;
    }
    // Stable by order: routines of equal order run in the order they were added.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && list[j - 1].order > list[j].order; --j) {
            ExitEntry t = list[j];
            list[j] = list[j - 1];
            list[j - 1] = t;
        }
    for (int i = 0; i < count; ++i) list[i].pfn(termCode);
    std::lock_guard<std::mutex> guard(g_lock);
    g_running = false;
}

void RunAtExit() { RunExitList(TC_EXIT); }

// /proc/self/stat, opened once and read again from its start (each read
// is a fresh snapshot), so that a full descriptor table later does not
// stop the count. Known by its inode too: a host that closed it, and got
// the number back for a file of its own, keeps that file.
std::mutex g_countLock;
int g_countFd = -1;
dev_t g_countDev = 0;
ino_t g_countIno = 0;

bool CountFileStillOurs() {
    struct stat st;
    return g_countFd >= 0 && os::Fstat(g_countFd, &st) == 0 && st.st_dev == g_countDev &&
           st.st_ino == g_countIno;
}

// Forgets the descriptor, closing it only while it is still ours.
void DropCountFile() {
    if (CountFileStillOurs()) os::Close(g_countFd);
    g_countFd = -1;
}

bool OpenCountFile() {
    long frc;
    if (OsHookFire(OSCALL_ProcessCountOpen, &frc)) {
        errno = static_cast<int>(frc);
        return false;
    }
    int fd = os::Open("/proc/self/stat", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st;
    if (os::Fstat(fd, &st) != 0) {
        os::Close(fd);
        return false;
    }
    g_countFd = fd;
    g_countDev = st.st_dev;
    g_countIno = st.st_ino;
    return true;
}

// Reads the file whole from its start; its length, or -1.
ssize_t ReadCountFile(char* buf, size_t cb) {
    long frc;
    if (OsHookFire(OSCALL_ProcessCountRead, &frc)) {
        errno = static_cast<int>(frc);
        return -1;
    }
    ssize_t n;
    do n = os::ReadAt(g_countFd, buf, cb, 0);
    while (n < 0 && OsSysClassify(errno) == kSysInterrupted);
    return n;
}

// "pid (name) S ppid ..." with the thread count as field 20. The name may
// hold spaces and parentheses: the last ')' ends it.
bool ParseCount(const char* text, char* state, long* threads) {
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || pid != static_cast<long>(getpid())) return false;  // not this process's
    const char* paren = std::strrchr(text, ')');
    if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0' || paren[3] != ' ') return false;
    *state = paren[2];
    const char* p = paren + 3;
    for (int field = 4; field < 20; ++field) {  // skip to field 20
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return false;
    }
    long n = std::strtol(p, &end, 10);
    if (end == p || n < 1) return false;
    *threads = n;
    return true;
}

}  // namespace

APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn) {
    long frc;
    if (OsHookFireFormat(OSCALL_DosExitList, &frc, "0x%lX", ordercode))
        return static_cast<APIRET>(frc);
    ULONG function = ordercode & 0xFF;
    std::lock_guard<std::mutex> guard(g_lock);
    switch (function) {
    case EXLST_ADD: {
        if (pfn == nullptr || (ordercode >> 16) != 0) return ERROR_INVALID_PARAMETER;
        ULONG order = (ordercode >> 8) & 0xFF;
        for (int i = 0; i < g_count; ++i)
            if (g_list[i].pfn == pfn) {
                g_list[i].order = order;
                return NO_ERROR;
            }
        if (g_count == kExitListMax) return ERROR_NOT_ENOUGH_MEMORY;
        if (!g_atexitInstalled) {
            if (std::atexit(RunAtExit) != 0) return ERROR_NOT_ENOUGH_MEMORY;
            g_atexitInstalled = true;
        }
        g_list[g_count++] = ExitEntry{pfn, order};
        return NO_ERROR;
    }
    case EXLST_REMOVE:
        for (int i = 0; i < g_count; ++i)
            if (g_list[i].pfn == pfn) {
                for (int j = i + 1; j < g_count; ++j) g_list[j - 1] = g_list[j];
                --g_count;
                return NO_ERROR;
            }
        return ERROR_INVALID_FUNCTION;
    case EXLST_EXIT:
        // Hands on to the next routine: the runner calls it when this returns.
        return g_running ? NO_ERROR : ERROR_INVALID_FUNCTION;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void DosExit(ULONG action, ULONG result) {
    long frc;
    OsHookFireFormat(OSCALL_DosExit, &frc, "%lu %lu", action, result);  // recorded only: it cannot fail
    if (action == EXIT_PROCESS) std::exit(static_cast<int>(result));
    pthread_exit(nullptr);
}

void OsTestRunExitList(ULONG termCode) {
    g_ran.store(false);
    RunExitList(termCode);
}

void OsExitListAfterForkChild() {
    // A parent thread may have held the lock: the child's is a new one.
    new (&g_lock) std::mutex();
}

void OsClearExitList() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_count = 0;
    g_ran.store(false);
}

bool OsReadProcessCount(char* mainState, long* threads) {
    std::lock_guard<std::mutex> guard(g_countLock);
    if (!CountFileStillOurs()) {
        g_countFd = -1;  // closed by the host, maybe reused: not ours to close
        if (!OpenCountFile()) return false;
    }
    char text[2048];
    ssize_t n = ReadCountFile(text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    if (ParseCount(text, mainState, threads)) return true;
    DropCountFile();  // another process's (a forked child's copy): next time anew
    return false;
}

bool OsOpenProcessCount() {
    std::lock_guard<std::mutex> guard(g_countLock);
    if (CountFileStillOurs()) return true;
    g_countFd = -1;  // closed by the host, maybe reused: not ours to close
    return OpenCountFile();
}

void OsProcessCountAfterForkChild() {
    new (&g_countLock) std::mutex();
    DropCountFile();  // the parent's file, not the child's
}
