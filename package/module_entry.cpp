// Module entry and exit routine.
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "call/process_end.h"
#include "package/frame.h"
#include "package/lifecycle.h"
#include "platform/os_futex.h"
#include "platform/os_services.h"
#include "session/transport/socket_path.h"
#include "vars/server.h"

namespace {

// The pid of the process whose fork ran the prepare steps, until its parent
// or child steps have run; 0 otherwise, kChildSteps while a child runs them
// late. The C library may drop the package's fork handlers while a fork
// runs them (a fork during exit(), as the library's end unregisters them):
// a child that then got no child step finds its parent's pid here at its
// first call, and runs the steps then.
constexpr int32_t kChildSteps = -1;
std::atomic<int32_t> g_forkingPid{0};

void ForkPrepare() {
    g_forkingPid.store(static_cast<int32_t>(getpid()), std::memory_order_release);
    LifecycleForkPrepare();
}

void ForkParent() {
    LifecycleForkParent();
    g_forkingPid.store(0, std::memory_order_release);
}

// A forked child has only the forking thread: whatever the parent's other
// threads held is made fresh, and its server starts anew on first use. In
// a child of a package that is not loaded, the parent steps run instead:
// prepare and parent steps run in any case, as a pair.
void RunChildSteps() {
    if (!PackageLoaded()) {
        LifecycleForkParent();
        return;
    }
    LifecycleForkChild();
}

void ForkChild() {
    RunChildSteps();
    g_forkingPid.store(0, std::memory_order_release);
}

// One registration for the life of the process, however often the package
// is set up (the tests set it up again and again).
void RegisterForkSteps() { pthread_atfork(ForkPrepare, ForkParent, ForkChild); }
pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

ULONG Refuse() {
    PackageSetLoadState(kPackageRefused);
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
    ProcessEndSetWake(LifecycleWatchEnd);  // wakes whoever has idle threads
    ProcessEndInit();
    hab = WinInitialize(0);
    if (!ServerMakeLatch()) return Refuse();
    PackageSetLoadState(kPackageLoaded);
    return 1;
}

void FrameAfterForkChild() {
    // The tables were just emptied: the latch cannot run short. Should it
    // fail all the same, the child's package answers 40, as after a refused
    // load, instead of waiting on semaphores that do not exist.
    if (!ServerMakeLatch()) PackageSetLoadState(kPackageRefused);
}

void FrameAtExit() {
    WinTerminate(hab);
    hab = 0;
}

}  // namespace

void FrameForkCheck() {
    int32_t forking = g_forkingPid.load(std::memory_order_acquire);
    if (forking == 0 || forking == static_cast<int32_t>(getpid())) return;
    // A child whose child steps did not run. The first caller runs them;
    // any other waits until it has (it runs: it does a bounded amount of
    // work).
    if (forking != kChildSteps &&
        g_forkingPid.compare_exchange_strong(forking, kChildSteps, std::memory_order_acq_rel)) {
        RunChildSteps();
        g_forkingPid.store(0, std::memory_order_release);
        os::FutexWake(&g_forkingPid, INT32_MAX);
        return;
    }
    while (g_forkingPid.load(std::memory_order_acquire) == kChildSteps)
        os::FutexWait(&g_forkingPid, static_cast<uint32_t>(kChildSteps));
}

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
    if (termCode == TC_EXIT) LifecycleAtExit();
    DosExitList(EXLST_EXIT, ExitRoutine);
}

void FrameTestReset() {
    hab = 0;
    PackageSetLoadState(kPackageNotLoaded);
}

const LifecycleRow kFrameRow = {"frame", nullptr, nullptr, FrameAfterForkChild, FrameAtExit, nullptr,
                                FrameTestReset};
