// Socket reads and writes of the session's frames.
#include "session/transport/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/os_clock.h"
#include "platform/os_futex.h"
#include "platform/os_syscall.h"
#include "session/policy.h"

// The first loop asks at least once without blocking and goes on only for "nothing yet" or an
// interruption. Data, end of stream (0) and other errors return at once.
ssize_t ReceiveSoon(int fd, void* buf, size_t n) {
    if (os::SpinAllowed()) {
        int64_t until = OsDeadlineAfter(static_cast<int64_t>(timing::kReceivePollNanos));
        do {
            ssize_t got = os::Recv(fd, buf, n, MSG_DONTWAIT);
            if (got >= 0) return got;
            OsSysOutcome why = OsSysClassify(errno);
            if (why != kSysWouldBlock && why != kSysInterrupted) return got;
        } while (OsNowNanos() < until);
    }
    for (;;) {
        ssize_t got = os::Recv(fd, buf, n, 0);
        if (got >= 0 || OsSysClassify(errno) != kSysInterrupted) return got;
    }
}

// Uses up the caller's iov array as it goes. *sentAny is only ever set to true, so the caller
// clears it first.
int SessionSendAll(int fd, iovec* iov, size_t count, bool* sentAny) {
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    while (msg.msg_iovlen > 0) {
        ssize_t n = os::SendMsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (OsSysClassify(errno) == kSysInterrupted) continue;
            return errno;
        }
        *sentAny = true;
        SessionIovAdvance(&msg, static_cast<size_t>(n));
    }
    return 0;
}

// With buffers of 8 and 100 bytes and 30 sent, the first is dropped and the second starts 22 bytes
// in with 78 left. Empty buffers are dropped too, which lets the send loop end.
void SessionIovAdvance(msghdr* msg, size_t sent) {
    while (msg->msg_iovlen > 0 && sent >= msg->msg_iov->iov_len) {
        sent -= msg->msg_iov->iov_len;
        ++msg->msg_iov;
        --msg->msg_iovlen;
    }
    if (msg->msg_iovlen > 0) {
        msg->msg_iov->iov_base = static_cast<char*>(msg->msg_iov->iov_base) + sent;
        msg->msg_iov->iov_len -= sent;
    }
}
