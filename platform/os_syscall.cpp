// Session system calls through the fault seam.
#include "platform/os_syscall.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/test_control.h"

OsSysOutcome OsSysClassify(int err) {
    switch (err) {
    case EINTR: return kSysInterrupted;
    case EAGAIN: return kSysWouldBlock;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return kSysWouldBlock;
#endif
    case EPIPE:
    case ECONNRESET: return kSysPeerGone;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return kSysNoRoom;
    case ENOSYS:
    case EPERM:
    case EACCES:
    case EINVAL: return kSysUnsupported;
    default: return kSysFailed;
    }
}

namespace {

// True when the seam fails this call: errno then holds the armed code.
bool Failed(OsCall call) {
    long rc;
    if (!OsHookFire(call, &rc)) return false;
    errno = static_cast<int>(rc);
    return true;
}

}  // namespace

namespace os {

int Socket(int domain, int type, int protocol) {
    return Failed(OSCALL_SysSocket) ? -1 : ::socket(domain, type, protocol);
}

int Connect(int fd, const sockaddr* addr, socklen_t len) {
    return Failed(OSCALL_SysConnect) ? -1 : ::connect(fd, addr, len);
}

int Accept(int fd, int flags) { return Failed(OSCALL_SysAccept) ? -1 : ::accept4(fd, nullptr, nullptr, flags); }

int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
    return Failed(OSCALL_SysSockOpt) ? -1 : ::getsockopt(fd, level, name, value, len);
}

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
    return Failed(OSCALL_SysSockOpt) ? -1 : ::setsockopt(fd, level, name, value, len);
}

ssize_t SendMsg(int fd, const msghdr* msg, int flags) {
    return Failed(OSCALL_SysSend) ? -1 : ::sendmsg(fd, msg, flags);
}

ssize_t Send(int fd, const void* buf, size_t n, int flags) {
    return Failed(OSCALL_SysSend) ? -1 : ::send(fd, buf, n, flags);
}

ssize_t RecvMsg(int fd, msghdr* msg, int flags) {
    return Failed(OSCALL_SysReceive) ? -1 : ::recvmsg(fd, msg, flags);
}

ssize_t Recv(int fd, void* buf, size_t n, int flags) {
    return Failed(OSCALL_SysReceive) ? -1 : ::recv(fd, buf, n, flags);
}

int Poll(pollfd* fds, unsigned long count, int timeout) {
    return Failed(OSCALL_SysPoll) ? -1 : ::poll(fds, count, timeout);
}

int EpollCreate(int flags) { return Failed(OSCALL_SysEpollCreate) ? -1 : ::epoll_create1(flags); }

int EpollCtl(int epfd, int op, int fd, epoll_event* ev) {
    return Failed(OSCALL_SysEpollCtl) ? -1 : ::epoll_ctl(epfd, op, fd, ev);
}

int EpollWait(int epfd, epoll_event* events, int max, int timeout) {
    return Failed(OSCALL_SysEpollWait) ? -1 : ::epoll_wait(epfd, events, max, timeout);
}

int MemfdCreate(const char* name, unsigned flags) {
    return Failed(OSCALL_SysMemfdCreate) ? -1 : ::memfd_create(name, flags);
}

int Ftruncate(int fd, off_t size) { return Failed(OSCALL_SysFtruncate) ? -1 : ::ftruncate(fd, size); }

int Seals(int fd, int seals) {
    if (Failed(OSCALL_SysSeals)) return -1;
    return seals != 0 ? ::fcntl(fd, F_ADD_SEALS, seals) : ::fcntl(fd, F_GET_SEALS);
}

void* Mmap(size_t size, int prot, int flags, int fd) {
    return Failed(OSCALL_SysMmap) ? MAP_FAILED : ::mmap(nullptr, size, prot, flags, fd, 0);
}

int Madvise(void* p, size_t size, int advice) { return Failed(OSCALL_SysMadvise) ? -1 : ::madvise(p, size, advice); }

int Mkdir(const char* path, unsigned mode) { return Failed(OSCALL_SysMkdir) ? -1 : ::mkdir(path, mode); }

int Pipe(int fds[2], int flags) { return Failed(OSCALL_SysPipe) ? -1 : ::pipe2(fds, flags); }

int FileFlags(int fd, int flags) {
    if (Failed(OSCALL_SysFileFlags)) return -1;
    return flags < 0 ? ::fcntl(fd, F_GETFL) : ::fcntl(fd, F_SETFL, flags);
}

int Lstat(const char* path, struct stat* st) { return Failed(OSCALL_SysStat) ? -1 : ::lstat(path, st); }

int Stat(const char* path, struct stat* st) { return Failed(OSCALL_SysStat) ? -1 : ::stat(path, st); }

int Fstat(int fd, struct stat* st) { return Failed(OSCALL_SysStat) ? -1 : ::fstat(fd, st); }

int Flock(int fd, int op) { return Failed(OSCALL_SysLock) ? -1 : ::flock(fd, op); }

int DataSync(int fd) { return Failed(OSCALL_SysSync) ? -1 : ::fdatasync(fd); }

ssize_t PWrite(int fd, const void* buf, size_t n, off_t at) {
    return Failed(OSCALL_SysWrite) ? -1 : ::pwrite(fd, buf, n, at);
}

ssize_t PRead(int fd, void* buf, size_t n, off_t at) { return Failed(OSCALL_SysRead) ? -1 : ::pread(fd, buf, n, at); }

int Rename(const char* from, const char* to) { return Failed(OSCALL_SysRename) ? -1 : ::rename(from, to); }

int Open(const char* path, int flags, unsigned mode) {
    OsTestAt(OSPOINT_FileOpening, 0);
    return Failed(OSCALL_SysOpen) ? -1 : ::open(path, flags, mode);
}

int ThreadCreate(pthread_t* t, void* (*fn)(void*), void* arg) {
    long rc;
    if (OsHookFire(OSCALL_SysThread, &rc)) return static_cast<int>(rc);
    return ::pthread_create(t, nullptr, fn, arg);
}

int SignalMask(int how, const sigset_t* set, sigset_t* old) {
    long rc;
    if (OsHookFireUnlogged(OSCALL_SysSignalMask, &rc)) return static_cast<int>(rc);
    return ::pthread_sigmask(how, set, old);
}

int SignalAction(int sig, const struct sigaction* act, struct sigaction* old) {
    long rc;
    if (OsHookFireUnlogged(OSCALL_SysSignalAction, &rc)) {
        errno = static_cast<int>(rc);
        return -1;
    }
    return ::sigaction(sig, act, old);
}

}  // namespace os
