// The kernel's count of the process's threads, read from /proc/self/stat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/os_services.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"

namespace {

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

static void OsProcessCountAfterForkChild() {
    new (&g_countLock) std::mutex();
    DropCountFile();  // the parent's file, not the child's
}

const LifecycleRow kOsProcessCountRow = {"process count", nullptr, nullptr,
                                         OsProcessCountAfterForkChild, nullptr, nullptr, nullptr};
