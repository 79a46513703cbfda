/*
 * Carries open descriptors beside ordinary bytes on a socket. FdMessage prepares the header for
 * both directions, SendWithFd attaches one descriptor, and ReceiveWithFds gathers what arrives
 * into the caller's array and flags control data it did not expect.
 */
#include "session/transport/fd_passing.h"

#include <cerrno>
#include <cstring>

#include "platform/os_syscall.h"

void FdMessage(msghdr* msg, iovec* iov, void* control, size_t controlSize) {
    std::memset(msg, 0, sizeof *msg);
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_control = control;
    msg->msg_controllen = controlSize;
}

ssize_t SendWithFd(int sock, const void* bytes, size_t n, int fd, int flags) {
    iovec iov{const_cast<void*>(bytes), n};
    // The macros read this buffer as cmsghdr records, so it needs their alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg;
    FdMessage(&msg, &iov, control, sizeof control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        sent = os::SendMsg(sock, &msg, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t ReceiveWithFds(int sock, void* bytes, size_t n, int flags, int* fds, size_t* count, bool* bad) {
    *count = 0;
    *bad = false;
    iovec iov{bytes, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    msghdr msg;
    FdMessage(&msg, &iov, control, sizeof control);
    ssize_t got = os::RecvMsg(sock, &msg, flags);
    if (got < 0) return got;
    *bad = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
            *bad = true;
            continue;
        }
        // cmsg_len includes the record's header: on 64-bit Linux, a length of 24 less 16 leaves 8
        // bytes, two descriptors.
        size_t passed = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < passed && *count < kMaxPassedFds; ++i)
            std::memcpy(&fds[(*count)++], CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
    }
    return got;
}
