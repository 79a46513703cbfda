// Descriptors passed over a Unix-domain socket (SCM_RIGHTS).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// The most descriptors one message can pass (the kernel's own bound): a
// receive takes all of them, so that the kernel never closes the rest on
// the receiving thread.
constexpr size_t kMaxPassedFds = 253;

// A message of one buffer, with control room for passed descriptors.
void FdMessage(msghdr* msg, iovec* iov, void* control, size_t controlSize);

// Sends bytes with descriptor fd passed along (retried on EINTR); what
// sendmsg gave: the bytes sent, or -1 with errno.
ssize_t SendWithFd(int sock, const void* bytes, size_t n, int fd, int flags);

// Receives up to n bytes, and every descriptor passed with them into fds
// (room for kMaxPassedFds; *count of them, each the caller's to close).
// *bad: control data that is not only descriptors, or was cut short. What
// recvmsg gave: the bytes, or -1 with errno (no descriptors then).
ssize_t ReceiveWithFds(int sock, void* bytes, size_t n, int flags, int* fds, size_t* count, bool* bad);
