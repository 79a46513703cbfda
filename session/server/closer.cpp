/*
 * Closes descriptors on a thread of its own, so that the caller does not wait for the close.
 * CloseLater adds at the tail of a ring and wakes the detached thread, which takes from the head,
 * in order. CloserStart makes the ring, so it comes before the first CloseLater.
 */
#include "session/server/closer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "platform/os_syscall.h"

namespace {

// The queue of descriptors to close, and its thread's wake.
pthread_mutex_t g_closerLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_closerWake = PTHREAD_COND_INITIALIZER;
int* g_closerRing = nullptr;
size_t g_closerSize = 0, g_closerHead = 0, g_closerCount = 0;

void* CloserMain(void*) {
    pthread_mutex_lock(&g_closerLock);
    for (;;) {
        while (g_closerCount == 0) pthread_cond_wait(&g_closerWake, &g_closerLock);
        int fd = g_closerRing[g_closerHead];
        g_closerHead = (g_closerHead + 1) % g_closerSize;
        --g_closerCount;
        pthread_mutex_unlock(&g_closerLock);
        // Closed with the lock released, so a slow close does not hold up CloseLater; fd was
        // copied out first, as its slot may be reused by now.
        os::Close(fd);
        pthread_mutex_lock(&g_closerLock);
    }
    return nullptr;
}

}  // namespace

bool CloserStart() {
    rlimit lim;
    size_t size = 4096;
    // A limit of 1024 leaves 4096 slots, 65536 gives 65536, and an unlimited one stops at 1048576.
    if (os::GetLimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > size)
        size = lim.rlim_cur < (rlim_t{1} << 20) ? static_cast<size_t>(lim.rlim_cur) : size_t{1} << 20;
    g_closerRing = static_cast<int*>(std::malloc(size * sizeof(int)));
    if (g_closerRing == nullptr) return false;
    g_closerSize = size;
    // The thread takes no signal meant for the process: none without that.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before the create and the
    // caller's mask is put back after it.
    if (os::SignalMask(SIG_SETMASK, &all, &old) != 0) return false;
    pthread_t t;
    int err = os::ThreadCreate(&t, CloserMain, nullptr);
    os::SignalMask(SIG_SETMASK, &old, nullptr);
    if (err != 0) return false;
    pthread_detach(t);
    return true;
}

void CloseLater(int fd) {
    pthread_mutex_lock(&g_closerLock);
    if (g_closerCount < g_closerSize) {
        // The tail wraps: with 4096 slots, head 4095 and count 2, fd goes into slot 1.
        g_closerRing[(g_closerHead + g_closerCount) % g_closerSize] = fd;
        ++g_closerCount;
        pthread_cond_signal(&g_closerWake);
    }
    pthread_mutex_unlock(&g_closerLock);
}

