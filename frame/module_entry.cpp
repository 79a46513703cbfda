// Module entry and exit routine.
#include <pthread.h>

#include <cstdio>

#include "frame/frame.h"
#include "frame/lifecycle.h"
#include "frame/process_end.h"
#include "platform/os_services.h"

// Named by its declaration only, as in the lifecycle table.
void SessionEnvironmentRead();

std::atomic<HAB> hab{0};
HMTX hmtxStart = 0;
HEV hevReady = 0;

namespace {

enum LoadState { kNotLoaded, kLoaded, kRefused };
std::atomic<int> g_loadState{kNotLoaded};

void ForkPrepare() {
    for (int i = kLifecycleCount; i-- > 0;)
        if (kLifecycle[i].forkPrepare != nullptr) kLifecycle[i].forkPrepare();
}

void ForkParent() {
    for (int i = 0; i < kLifecycleCount; ++i)
        if (kLifecycle[i].forkParent != nullptr) kLifecycle[i].forkParent();
}

// A forked child has only the forking thread: whatever the parent's other
// threads held is made fresh, and its server starts anew on first use.
// Prepare and parent steps run in any case, as a pair.
void ForkChild() {
    if (g_loadState.load(std::memory_order_acquire) != kLoaded) {
        for (int i = 0; i < kLifecycleCount; ++i)
            if (kLifecycle[i].forkParent != nullptr) kLifecycle[i].forkParent();
        return;
    }
    for (int i = 0; i < kLifecycleCount; ++i)
        if (kLifecycle[i].forkChild != nullptr) kLifecycle[i].forkChild();
}

// One registration for the life of the process, however often the package
// is set up (the tests set it up again and again).
void RegisterForkSteps() { pthread_atfork(ForkPrepare, ForkParent, ForkChild); }
pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

// The watch of the process end wakes whoever has idle threads.
void WakeForProcessEnd() {
    for (int i = 0; i < kLifecycleCount; ++i)
        if (kLifecycle[i].watchEnd != nullptr) kLifecycle[i].watchEnd();
}

ULONG Refuse() {
    g_loadState.store(kRefused, std::memory_order_release);
    return 0;
}

ULONG Load() {
    // At the library's load, before the host's threads can reach the
    // package: none of its calls reads the environment later.
    SessionEnvironmentRead();
    if (OsSupportInit() != NO_ERROR) return Refuse();

    // Invocation order 0xFF in the byte above EXLST_ADD.
    APIRET rc = DosExitList(0xFF00 | EXLST_ADD, ExitRoutine);
    if (rc != NO_ERROR) {
        std::printf("DosExitList returned %lu\n", rc);
        std::fflush(stdout);
    }
    pthread_once(&g_forkOnce, RegisterForkSteps);
    ProcessEndSetWake(WakeForProcessEnd);
    ProcessEndInit();
    hab = WinInitialize(0);
    if (DosCreateMutexSem(nullptr, &hmtxStart, 0, false) != NO_ERROR) return Refuse();
    if (DosCreateEventSem(nullptr, &hevReady, 0, false) != NO_ERROR) return Refuse();
    g_loadState.store(kLoaded, std::memory_order_release);
    return 1;
}

}  // namespace

void FrameAfterForkChild() {
    hmtxStart = 0;
    hevReady = 0;
    // The tables were just emptied: these cannot run short. Should they
    // fail all the same, the child's package answers 40, as after a refused
    // load, instead of waiting on semaphores that do not exist.
    if (DosCreateMutexSem(nullptr, &hmtxStart, 0, false) != NO_ERROR ||
        DosCreateEventSem(nullptr, &hevReady, 0, false) != NO_ERROR)
        g_loadState.store(kRefused, std::memory_order_release);
}

void FrameAtExit() {
    WinTerminate(hab);
    hab = 0;
}

bool PackageLoaded() { return g_loadState.load(std::memory_order_acquire) == kLoaded; }

ULONG ModuleEntry(ULONG hmod, ULONG ulFlag) {
    (void)hmod;
    switch (ulFlag) {
    case 0:
        return Load();
    case 1:
        return 1;  // clean-up is bound to the process end, not to the free
    default:
        std::printf("ulFlag = %lu\n", ulFlag);
        std::fflush(stdout);
        return 0;
    }
}

void ExitRoutine(ULONG termCode) {
    if (termCode == TC_EXIT) {
        for (int i = kLifecycleCount; i-- > 0;)
            if (kLifecycle[i].atExit != nullptr) kLifecycle[i].atExit();
    }
    DosExitList(EXLST_EXIT, ExitRoutine);
}

void FrameTestReset() {
    hab = 0;
    hmtxStart = 0;
    hevReady = 0;
    g_loadState.store(kNotLoaded);
}
