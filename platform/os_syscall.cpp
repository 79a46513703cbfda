// The system calls through the fault seam.
#include "platform/os_syscall.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/test_control.h"

// Sorts an errno value into the few outcomes callers act on, and builds each wrapper in namespace
// os from the table. A wrapper asks the fault seam first and makes the real call only when no
// fault is armed, so injected and genuine failures reach the classifier alike.
OsSysOutcome OsSysClassify(int err) {
    switch (err) {
    case EINTR: return kSysInterrupted;
    case EAGAIN: return kSysWouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ: equal ones would be duplicate case labels.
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
    case ETIMEDOUT: return kSysTimedOut;
    case EEXIST: return kSysExists;
    case ENOENT: return kSysMissing;
    case ECONNABORTED: return kSysAborted;
    default: return kSysFailed;
    }
}

namespace os {

// Defined from the table: the seam first, then the call itself.
#define OS_ERRNO(value) (errno = err, value)
// Names the wrapper's local err: ThreadCreate failed with EAGAIN returns EAGAIN itself and leaves
// errno alone.
#define OS_RESULT err
#define OS_WRAPPER(call, type, name, params, failure, expr) \
    type name params {                                      \
        int err;                                            \
        if (OsSysFault(OSCALL_##call, &err)) return failure; \
        return expr;                                        \
    }
#include "platform/os_syscall_table.h"
#undef OS_ERRNO
#undef OS_RESULT

}  // namespace os
