// The system calls of the session code, each consulting the layer's fault
// seam first (test_control.h: a failed one returns its failure with errno
// set to the armed code), and the one place that says what a failure means.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

struct pollfd;
struct stat;

// What a call's errno means to the session code.
enum OsSysOutcome {
    kSysInterrupted,  // EINTR: the same call again
    kSysWouldBlock,   // EAGAIN: nothing now; look again later
    kSysPeerGone,     // EPIPE, ECONNRESET: the other side closed before taking anything
    kSysNoRoom,       // out of descriptors or memory: others may end and give some back
    kSysUnsupported,  // the system refuses the kind of call: it will not work later either
    kSysFailed,       // anything else: this connection (or region) is given up
};
OsSysOutcome OsSysClassify(int err);

namespace os {

int Socket(int domain, int type, int protocol);
int Connect(int fd, const sockaddr* addr, socklen_t len);
int Accept(int fd, int flags);
int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len);
int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len);
ssize_t SendMsg(int fd, const msghdr* msg, int flags);
ssize_t Send(int fd, const void* buf, size_t n, int flags);
ssize_t RecvMsg(int fd, msghdr* msg, int flags);
ssize_t Recv(int fd, void* buf, size_t n, int flags);
int Poll(pollfd* fds, unsigned long count, int timeout);
int EpollCreate(int flags);
int EpollCtl(int epfd, int op, int fd, epoll_event* ev);
int EpollWait(int epfd, epoll_event* events, int max, int timeout);
int MemfdCreate(const char* name, unsigned flags);
int Ftruncate(int fd, off_t size);
// fcntl F_ADD_SEALS (seals != 0) or F_GET_SEALS (seals == 0).
int Seals(int fd, int seals);
void* Mmap(size_t size, int prot, int flags, int fd);  // MAP_FAILED on failure
int Madvise(void* p, size_t size, int advice);
int Mkdir(const char* path, unsigned mode);
int Pipe(int fds[2], int flags);
// fcntl F_GETFL (flags < 0: returns them) or F_SETFL.
int FileFlags(int fd, int flags);
int Lstat(const char* path, struct stat* st);
int Stat(const char* path, struct stat* st);
int Fstat(int fd, struct stat* st);
// flock(2).
int Flock(int fd, int op);
// fdatasync(2).
int DataSync(int fd);
ssize_t PWrite(int fd, const void* buf, size_t n, off_t at);
ssize_t PRead(int fd, void* buf, size_t n, off_t at);
int Rename(const char* from, const char* to);
// open(2); a test may hold the thread just before it (OSPOINT_FileOpening).
int Open(const char* path, int flags, unsigned mode);
// pthread_create; 0 or the error number.
int ThreadCreate(pthread_t* t, void* (*fn)(void*), void* arg);
// pthread_sigmask; 0 or the error number.
int SignalMask(int how, const sigset_t* set, sigset_t* old);
// sigaction; 0 or -1 with errno.
int SignalAction(int sig, const struct sigaction* act, struct sigaction* old);

}  // namespace os
