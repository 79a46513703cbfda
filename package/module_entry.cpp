// Module entry and exit routine.
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "call/fork_check.h"
#include "call/process_end.h"
#include "package/frame.h"
#include "package/lifecycle.h"
#include "platform/os_futex.h"
#include "platform/os_services.h"
#include "session/transport/socket_path.h"
#include "vars/server.h"

namespace {

void ForkPrepare() {
    CallForkNoted();
    LifecycleForkPrepare();
}

void ForkParent() {
    LifecycleForkParent();
    CallForkDone();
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
    CallForkDone();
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
    CallForkSetChildSteps(RunChildSteps);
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
