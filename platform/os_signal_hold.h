// Every exported function runs with SIGHUP held. Regina's handler for it in
// a program started with RexxStart jumps (longjmp) straight out of whatever
// the thread is doing, and a jump out of a call would leave its request
// block (on the stack, still in the server's hands), its locks and its
// waits behind half-way. A SIGHUP that lands meanwhile is taken when the
// call has done all its work. Regina's handlers for SIGINT and SIGTERM only
// note the HALT and return, so those pass as they come.
#pragma once

#include <signal.h>

#include "platform/os_syscall.h"

class OsHoldSighup {
public:
    OsHoldSighup() {
        sigset_t hup, old;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        // Already held (a host's thread that blocks it, or after Regina's
        // jump, which leaves it blocked): nothing to give back.
        release_ = os::SignalMask(SIG_BLOCK, &hup, &old) == 0 && sigismember(&old, SIGHUP) == 0;
    }
    ~OsHoldSighup() {
        if (!release_) return;
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        os::SignalMask(SIG_UNBLOCK, &hup, nullptr);  // a held SIGHUP is taken here
    }
    OsHoldSighup(const OsHoldSighup&) = delete;
    OsHoldSighup& operator=(const OsHoldSighup&) = delete;

private:
    bool release_ = false;
};
