// Every exported function runs with thread cancellation held off: a cancel
// that arrives while it works is acted on at the caller's next cancellation
// point, after the call, so no slot, lock or request block on the stack is
// ever left behind half-way.
#pragma once

#include <pthread.h>

class OsNoCancel {
public:
    OsNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~OsNoCancel() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }
    OsNoCancel(const OsNoCancel&) = delete;
    OsNoCancel& operator=(const OsNoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};
