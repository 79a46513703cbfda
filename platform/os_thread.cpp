// Threads: detached pthreads with ids of our own (small, non-zero, never
// reused), so a thread id fits the 32-bit field that callers keep.
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {

std::atomic<TID> g_nextTid{1};
thread_local TID t_tid = 0;

struct ThreadStart {
    PFNTHREAD pfn;
    ULONG arg;
    TID tid;
};

void* Trampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    std::free(p);
    t_tid = start.tid;
    start.pfn(start.arg);
    return nullptr;
}

}  // namespace

TID OsCurrentThreadId() {
    if (t_tid == 0) t_tid = g_nextTid.fetch_add(1, std::memory_order_relaxed);
    return t_tid;
}

APIRET DosCreateThread(TID* ptid, PFNTHREAD pfn, ULONG arg, ULONG flags, ULONG cbStack) {
    long frc;
    if (OsHookFire(OSCALL_DosCreateThread, &frc)) return static_cast<APIRET>(frc);
    if (ptid == nullptr || pfn == nullptr || flags != CREATE_READY) return ERROR_INVALID_PARAMETER;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    start->pfn = pfn;
    start->arg = arg;
    TID tid = g_nextTid.fetch_add(1, std::memory_order_relaxed);
    start->tid = tid;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t stack = cbStack < minimum ? minimum : cbStack;
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, Trampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::free(start);
        return ERROR_MAX_THRDS_REACHED;
    }
    *ptid = tid;  // not from start: the new thread may have freed it already
    return NO_ERROR;
}
