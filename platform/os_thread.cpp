// Threads: detached pthreads with ids of our own (small, non-zero, never
// reused), so a thread id fits the 32-bit field that callers keep. Every
// thread of the package starts here, with the host's signals blocked, and
// counts itself while its body runs.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <initializer_list>
#include <cstdlib>

#include "platform/os_services.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"

namespace {

std::atomic<TID> g_nextTid{1};
thread_local TID t_tid = 0;
std::atomic<ULONG> g_running{0};
std::atomic<ULONG> g_changes{0};
thread_local bool t_package = false;  // this thread is counted in g_running

// Signals a thread raises by its own fault stay deliverable; everything
// else (SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1/2, SIGPIPE, SIGCHLD,
// SIGALRM, SIGWINCH, the real-time ones ...) is the host's to take.
// (The C library's own internal signals cannot be blocked.)
void HostSignals(sigset_t* set) {
    sigfillset(set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(set, sig);
}

struct ThreadStart {
    PFNTHREAD pfn;
    ULONG arg;
    TID tid;
};

void* Trampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    std::free(p);
    t_tid = start.tid;
    // Counted from inside: the kernel already counts this thread.
    g_running.fetch_add(1, std::memory_order_seq_cst);
    g_changes.fetch_add(1, std::memory_order_seq_cst);
    t_package = true;
    start.pfn(start.arg);
    t_package = false;
    g_running.fetch_sub(1, std::memory_order_seq_cst);
    g_changes.fetch_add(1, std::memory_order_seq_cst);
    return nullptr;
}

struct HostStart {
    PFNTHREAD pfn;
    ULONG arg;
    sigset_t mask;
};

void* HostTrampoline(void* p) {
    HostStart start = *static_cast<HostStart*>(p);
    std::free(p);
    os::SignalMask(SIG_SETMASK, &start.mask, nullptr);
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
    // The new thread inherits the mask: no host signal can reach it, not
    // even before its first instruction.
    sigset_t hostSignals, before;
    HostSignals(&hostSignals);
    os::SignalMask(SIG_BLOCK, &hostSignals, &before);
    pthread_t thread;
    int err = os::ThreadCreateWith(&thread, &attr, Trampoline, start);
    os::SignalMask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::free(start);
        return ERROR_MAX_THRDS_REACHED;
    }
    *ptid = tid;  // not from start: the new thread may have freed it already
    return NO_ERROR;
}

APIRET OsCreateHostThread(PFNTHREAD pfn, ULONG arg, const sigset_t* mask) {
    long frc;
    if (OsHookFire(OSCALL_DosCreateThread, &frc, "host")) return static_cast<APIRET>(frc);
    auto* start = static_cast<HostStart*>(std::malloc(sizeof(HostStart)));
    if (start == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    start->pfn = pfn;
    start->arg = arg;
    start->mask = *mask;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = os::ThreadCreateWith(&thread, &attr, HostTrampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::free(start);
        return ERROR_MAX_THRDS_REACHED;
    }
    return NO_ERROR;
}

void OsThreadsAfterForkChild() {
    // The child has only the forking thread: the parent's package threads
    // are not there, and its own count starts with that one thread, if it
    // is the package's.
    g_running.store(t_package ? 1 : 0, std::memory_order_seq_cst);
    g_changes.fetch_add(1, std::memory_order_seq_cst);
}

ULONG OsPackageThreads(ULONG* changes) {
    *changes = g_changes.load(std::memory_order_seq_cst);
    return g_running.load(std::memory_order_seq_cst);
}
