// The one list of the system calls the package and its tools make. Each
// OS_SYSCALL row is one entry of OsCall (named OSCALL_<Call>, logged under
// "<Call>"): a test fails or counts it as one. Each OS_WRAPPER row after it
// is one wrapper in namespace os that makes that call: it consults the
// fault seam first and, when the seam fails it, returns the failure the
// call itself would, without making it.
//
//   OS_SYSCALL(Call, Log)     Log: OS_LOGGED, or OS_UNLOGGED for calls a
//                             call log must not show (around every exported
//                             function, or made only when timing says so)
//   OS_WRAPPER(Call, Type, Name, (parameters), Failure, expression)
//                             Failure: OS_ERRNO(value): returns value with
//                             errno set to the armed code; OS_RESULT: returns
//                             the armed code (calls that return an error
//                             number)
//
// Included with the two macros defined as the includer needs (a missing one
// expands to nothing); both are undefined at the end.
//
// Left out, as calls that cannot fail: getpid, geteuid, gettid and _exit.
// Left out, clock_gettime(CLOCK_MONOTONIC) (platform/os_clock.h): it cannot
// fail, is answered without entering the kernel, and every spin reads it; a
// seam there would cost on the fast path and test nothing.
#ifndef OS_SYSCALL
#define OS_SYSCALL(call, log)
#endif
#ifndef OS_WRAPPER
#define OS_WRAPPER(call, type, name, params, failure, expr)
#endif

// Sockets.
OS_SYSCALL(SysSocket, OS_LOGGED)
OS_WRAPPER(SysSocket, int, Socket, (int domain, int type, int protocol), OS_ERRNO(-1),
           ::socket(domain, type, protocol))
OS_SYSCALL(SysConnect, OS_LOGGED)
OS_WRAPPER(SysConnect, int, Connect, (int fd, const sockaddr* addr, socklen_t len), OS_ERRNO(-1),
           ::connect(fd, addr, len))
OS_SYSCALL(SysAccept, OS_LOGGED)
OS_WRAPPER(SysAccept, int, Accept, (int fd, int flags), OS_ERRNO(-1), ::accept4(fd, nullptr, nullptr, flags))
OS_SYSCALL(SysSockOpt, OS_LOGGED)
OS_WRAPPER(SysSockOpt, int, GetSockOpt, (int fd, int level, int name, void* value, socklen_t* len), OS_ERRNO(-1),
           ::getsockopt(fd, level, name, value, len))
OS_WRAPPER(SysSockOpt, int, SetSockOpt, (int fd, int level, int name, const void* value, socklen_t len),
           OS_ERRNO(-1), ::setsockopt(fd, level, name, value, len))
OS_SYSCALL(SysSend, OS_LOGGED)
OS_WRAPPER(SysSend, ssize_t, SendMsg, (int fd, const msghdr* msg, int flags), OS_ERRNO(-1), ::sendmsg(fd, msg, flags))
OS_WRAPPER(SysSend, ssize_t, Send, (int fd, const void* buf, size_t n, int flags), OS_ERRNO(-1),
           ::send(fd, buf, n, flags))
OS_SYSCALL(SysReceive, OS_LOGGED)
OS_WRAPPER(SysReceive, ssize_t, RecvMsg, (int fd, msghdr* msg, int flags), OS_ERRNO(-1), ::recvmsg(fd, msg, flags))
OS_WRAPPER(SysReceive, ssize_t, Recv, (int fd, void* buf, size_t n, int flags), OS_ERRNO(-1),
           ::recv(fd, buf, n, flags))
OS_SYSCALL(SysPoll, OS_LOGGED)
OS_WRAPPER(SysPoll, int, Poll, (pollfd* fds, unsigned long count, int timeout), OS_ERRNO(-1),
           ::poll(fds, count, timeout))
OS_SYSCALL(SysEpollCreate, OS_LOGGED)
OS_WRAPPER(SysEpollCreate, int, EpollCreate, (int flags), OS_ERRNO(-1), ::epoll_create1(flags))
OS_SYSCALL(SysEpollCtl, OS_LOGGED)
OS_WRAPPER(SysEpollCtl, int, EpollCtl, (int epfd, int op, int fd, epoll_event* ev), OS_ERRNO(-1),
           ::epoll_ctl(epfd, op, fd, ev))
OS_SYSCALL(SysEpollWait, OS_LOGGED)
OS_WRAPPER(SysEpollWait, int, EpollWait, (int epfd, epoll_event* events, int max, int timeout), OS_ERRNO(-1),
           ::epoll_wait(epfd, events, max, timeout))

// Memory and files shared with a peer.
OS_SYSCALL(SysMemfdCreate, OS_LOGGED)
OS_WRAPPER(SysMemfdCreate, int, MemfdCreate, (const char* name, unsigned flags), OS_ERRNO(-1),
           ::memfd_create(name, flags))
OS_SYSCALL(SysFtruncate, OS_LOGGED)
OS_WRAPPER(SysFtruncate, int, Ftruncate, (int fd, off_t size), OS_ERRNO(-1), ::ftruncate(fd, size))
// fcntl F_ADD_SEALS (seals != 0) or F_GET_SEALS (seals == 0).
OS_SYSCALL(SysSeals, OS_LOGGED)
OS_WRAPPER(SysSeals, int, Seals, (int fd, int seals), OS_ERRNO(-1),
           seals != 0 ? ::fcntl(fd, F_ADD_SEALS, seals) : ::fcntl(fd, F_GET_SEALS))
OS_SYSCALL(SysMmap, OS_LOGGED)
OS_WRAPPER(SysMmap, void*, Mmap, (size_t size, int prot, int flags, int fd), OS_ERRNO(MAP_FAILED),
           ::mmap(nullptr, size, prot, flags, fd, 0))
OS_SYSCALL(SysMadvise, OS_LOGGED)
OS_WRAPPER(SysMadvise, int, Madvise, (void* p, size_t size, int advice), OS_ERRNO(-1), ::madvise(p, size, advice))
OS_SYSCALL(SysMkdir, OS_LOGGED)
OS_WRAPPER(SysMkdir, int, Mkdir, (const char* path, unsigned mode), OS_ERRNO(-1), ::mkdir(path, mode))
OS_SYSCALL(SysPipe, OS_LOGGED)
OS_WRAPPER(SysPipe, int, Pipe, (int fds[2], int flags), OS_ERRNO(-1), ::pipe2(fds, flags))
// fcntl F_GETFL (flags < 0: returns them) or F_SETFL.
OS_SYSCALL(SysFileFlags, OS_LOGGED)
OS_WRAPPER(SysFileFlags, int, FileFlags, (int fd, int flags), OS_ERRNO(-1),
           flags < 0 ? ::fcntl(fd, F_GETFL) : ::fcntl(fd, F_SETFL, flags))
OS_SYSCALL(SysStat, OS_LOGGED)
OS_WRAPPER(SysStat, int, Lstat, (const char* path, struct stat* st), OS_ERRNO(-1), ::lstat(path, st))
OS_WRAPPER(SysStat, int, Stat, (const char* path, struct stat* st), OS_ERRNO(-1), ::stat(path, st))

// Threads and signals.
// pthread_create; 0 or the error number. ThreadCreate: default attributes.
OS_SYSCALL(SysThread, OS_LOGGED)
OS_WRAPPER(SysThread, int, ThreadCreate, (pthread_t * t, void* (*fn)(void*), void* arg), OS_RESULT,
           ::pthread_create(t, nullptr, fn, arg))
OS_WRAPPER(SysThread, int, ThreadCreateWith,
           (pthread_t * t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg), OS_RESULT,
           ::pthread_create(t, attr, fn, arg))

OS_SYSCALL(SysOpen, OS_LOGGED)
OS_WRAPPER(SysOpen, int, Open, (const char* path, int flags, unsigned mode), OS_ERRNO(-1),
           ::open(path, flags, mode))

// pthread_sigmask; 0 or the error number.
OS_SYSCALL(SysSignalMask, OS_UNLOGGED)
OS_WRAPPER(SysSignalMask, int, SignalMask, (int how, const sigset_t* set, sigset_t* old), OS_RESULT,
           ::pthread_sigmask(how, set, old))
OS_SYSCALL(SysSignalAction, OS_UNLOGGED)
OS_WRAPPER(SysSignalAction, int, SignalAction, (int sig, const struct sigaction* act, struct sigaction* old),
           OS_ERRNO(-1), ::sigaction(sig, act, old))

// Descriptors.
OS_SYSCALL(SysRead, OS_LOGGED)
OS_WRAPPER(SysRead, ssize_t, Read, (int fd, void* buf, size_t n), OS_ERRNO(-1), ::read(fd, buf, n))
OS_WRAPPER(SysRead, ssize_t, ReadAt, (int fd, void* buf, size_t n, off_t at), OS_ERRNO(-1),
           ::pread(fd, buf, n, at))
OS_SYSCALL(SysWrite, OS_LOGGED)
OS_WRAPPER(SysWrite, ssize_t, Write, (int fd, const void* buf, size_t n), OS_ERRNO(-1), ::write(fd, buf, n))
OS_WRAPPER(SysWrite, ssize_t, WriteAt, (int fd, const void* buf, size_t n, off_t at), OS_ERRNO(-1),
           ::pwrite(fd, buf, n, at))
// A failed close leaves the descriptor open, as a call that did not happen.
OS_SYSCALL(SysClose, OS_LOGGED)
OS_WRAPPER(SysClose, int, Close, (int fd), OS_ERRNO(-1), ::close(fd))
OS_SYSCALL(SysFstat, OS_LOGGED)
OS_WRAPPER(SysFstat, int, Fstat, (int fd, struct stat* st), OS_ERRNO(-1), ::fstat(fd, st))
OS_SYSCALL(SysSeek, OS_LOGGED)
OS_WRAPPER(SysSeek, off_t, Seek, (int fd, off_t offset, int whence), OS_ERRNO(-1), ::lseek(fd, offset, whence))
OS_SYSCALL(SysDup, OS_LOGGED)
OS_WRAPPER(SysDup, int, Dup2, (int fd, int to), OS_ERRNO(-1), ::dup2(fd, to))
// fcntl F_OFD_SETLK, F_OFD_GETLK and the like.
OS_SYSCALL(SysFileLock, OS_LOGGED)
OS_WRAPPER(SysFileLock, int, FileLock, (int fd, int cmd, struct flock* lock), OS_ERRNO(-1), ::fcntl(fd, cmd, lock))
OS_SYSCALL(SysUnlink, OS_LOGGED)
OS_WRAPPER(SysUnlink, int, Unlink, (const char* path), OS_ERRNO(-1), ::unlink(path))
OS_SYSCALL(SysRename, OS_LOGGED)
OS_WRAPPER(SysRename, int, Rename, (const char* from, const char* to), OS_ERRNO(-1), ::rename(from, to))
// fdatasync(2): the file's data on the disk.
OS_SYSCALL(SysDataSync, OS_LOGGED)
OS_WRAPPER(SysDataSync, int, DataSync, (int fd), OS_ERRNO(-1), ::fdatasync(fd))
OS_SYSCALL(SysChdir, OS_LOGGED)
OS_WRAPPER(SysChdir, int, Chdir, (const char* path), OS_ERRNO(-1), ::chdir(path))
OS_SYSCALL(SysMunmap, OS_LOGGED)
OS_WRAPPER(SysMunmap, int, Munmap, (void* p, size_t size), OS_ERRNO(-1), ::munmap(p, size))
OS_SYSCALL(SysLimit, OS_LOGGED)
OS_WRAPPER(SysLimit, int, GetLimit, (int resource, struct rlimit* lim), OS_ERRNO(-1),
           ::getrlimit(static_cast<__rlimit_resource_t>(resource), lim))
OS_WRAPPER(SysLimit, int, SetLimit, (int resource, const struct rlimit* lim), OS_ERRNO(-1),
           ::setrlimit(static_cast<__rlimit_resource_t>(resource), lim))

// Listening sockets.
OS_SYSCALL(SysBind, OS_LOGGED)
OS_WRAPPER(SysBind, int, Bind, (int fd, const sockaddr* addr, socklen_t len), OS_ERRNO(-1), ::bind(fd, addr, len))
OS_SYSCALL(SysListen, OS_LOGGED)
OS_WRAPPER(SysListen, int, Listen, (int fd, int backlog), OS_ERRNO(-1), ::listen(fd, backlog))
OS_SYSCALL(SysShutdown, OS_LOGGED)
OS_WRAPPER(SysShutdown, int, Shutdown, (int fd, int how), OS_ERRNO(-1), ::shutdown(fd, how))

// Processes and signals to them.
OS_SYSCALL(SysKill, OS_LOGGED)
OS_WRAPPER(SysKill, int, Kill, (pid_t pid, int sig), OS_ERRNO(-1), ::kill(pid, sig))
// pthread_kill; 0 or the error number.
OS_WRAPPER(SysKill, int, SignalThread, (pthread_t t, int sig), OS_RESULT, ::pthread_kill(t, sig))
// sigwait; 0 or the error number.
OS_SYSCALL(SysSignalWait, OS_LOGGED)
OS_WRAPPER(SysSignalWait, int, SignalWait, (const sigset_t* set, int* sig), OS_RESULT, ::sigwait(set, sig))
OS_SYSCALL(SysFork, OS_LOGGED)
OS_WRAPPER(SysFork, pid_t, Fork, (), OS_ERRNO(-1), ::fork())
OS_SYSCALL(SysExec, OS_LOGGED)
OS_WRAPPER(SysExec, int, ExecPath, (const char* file, char* const argv[]), OS_ERRNO(-1), ::execvp(file, argv))
OS_SYSCALL(SysWait, OS_LOGGED)
OS_WRAPPER(SysWait, pid_t, WaitPid, (pid_t pid, int* status, int options), OS_ERRNO(-1),
           ::waitpid(pid, status, options))
OS_SYSCALL(SysNewSession, OS_LOGGED)
OS_WRAPPER(SysNewSession, pid_t, NewSession, (), OS_ERRNO(-1), ::setsid())
// A process group of the caller's own, in its session.
OS_SYSCALL(SysNewGroup, OS_LOGGED)
OS_WRAPPER(SysNewGroup, int, NewGroup, (), OS_ERRNO(-1), ::setpgid(0, 0))

// Waiting and scheduling: made or not as timing has it, so never logged.
// The futex itself; what syscall() returns, the error in errno.
OS_SYSCALL(SysFutex, OS_UNLOGGED)
OS_WRAPPER(SysFutex, long, SystemFutex, (const void* word, int op, uint32_t val, const timespec* rel),
           OS_ERRNO(-1), ::syscall(SYS_futex, const_cast<void*>(word), op, val, rel, nullptr, 0))
OS_SYSCALL(SysSleep, OS_UNLOGGED)
OS_WRAPPER(SysSleep, int, Sleep, (const timespec* rel, timespec* left), OS_ERRNO(-1), ::nanosleep(rel, left))
OS_SYSCALL(SysYield, OS_UNLOGGED)
OS_WRAPPER(SysYield, int, Yield, (), OS_ERRNO(-1), ::sched_yield())
// pause(2): returns only after a signal was handled, -1 with EINTR.
OS_SYSCALL(SysPause, OS_UNLOGGED)
OS_WRAPPER(SysPause, int, Pause, (), OS_ERRNO(-1), ::pause())
OS_SYSCALL(SysAffinity, OS_UNLOGGED)
OS_WRAPPER(SysAffinity, int, GetAffinity, (cpu_set_t * set), OS_ERRNO(-1), ::sched_getaffinity(0, sizeof *set, set))

#undef OS_SYSCALL
#undef OS_WRAPPER
