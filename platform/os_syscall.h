// The system calls of the package and its tools, each consulting the layer's
// fault seam first (test_control.h: a failed one returns its failure with
// errno set to the armed code), and the one place that says what a failure
// means.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

struct flock;
struct pollfd;
struct rlimit;
struct stat;

// What a system call's errno means to its caller: the one place that reads
// errno for a decision.
enum OsSysOutcome {
    kSysInterrupted,  // EINTR: the same call again
    kSysWouldBlock,   // EAGAIN: nothing now; look again later
    kSysPeerGone,     // EPIPE, ECONNRESET: the other side closed before taking anything
    kSysNoRoom,       // out of descriptors or memory: others may end and give some back
    kSysUnsupported,  // the system refuses the kind of call: it will not work later either
    kSysTimedOut,     // ETIMEDOUT: the call's own time limit passed
    kSysExists,       // EEXIST: what was to be made is there already
    kSysMissing,      // ENOENT: what was named is not there
    kSysAborted,      // ECONNABORTED: the connection at hand went away; the next may do
    kSysFailed,       // anything else: this connection (or region) is given up
};
OsSysOutcome OsSysClassify(int err);

namespace os {

// Declared from the table (platform/os_syscall_table.h), which says what
// each one does when the seam fails it.
#define OS_WRAPPER(call, type, name, params, failure, expr) type name params;
#include "platform/os_syscall_table.h"

}  // namespace os
