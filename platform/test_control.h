// Test control of the platform layer: make any layer call fail with a chosen
// code, and record which calls were made in what order. Nothing is armed in
// a normal run; then every call behaves as documented and costs one relaxed
// load here.
#pragma once

#include <atomic>

#include "platform/os_types.h"

enum OsCall : int {
    OSCALL_SupportInit,
    OSCALL_DosCreateEventSem,
    OSCALL_DosCloseEventSem,
    OSCALL_DosPostEventSem,
    OSCALL_DosResetEventSem,
    OSCALL_DosWaitEventSem,
    OSCALL_DosCreateMutexSem,
    OSCALL_DosCloseMutexSem,
    OSCALL_DosRequestMutexSem,
    OSCALL_DosReleaseMutexSem,
    OSCALL_DosCreateThread,
    OSCALL_DosExitList,
    OSCALL_DosExit,
    OSCALL_WinInitialize,
    OSCALL_WinTerminate,
    OSCALL_PrfOpenProfile,
    OSCALL_PrfCloseProfile,
    OSCALL_RexxRegisterFunctionDll,
    OSCALL_RexxDeregisterFunction,
    OSCALL_RexxRegisterExitExe,
    OSCALL_RexxStart,
    OSCALL_RexxVariablePool,
    OSCALL_RexxAllocateMemory,
    OSCALL_ProcessCountOpen,
    OSCALL_ProcessCountRead,
    // The session's system calls (platform/os_syscall.h); rc is the errno.
    OSCALL_SysSocket,
    OSCALL_SysConnect,
    OSCALL_SysAccept,
    OSCALL_SysSockOpt,
    OSCALL_SysSend,
    OSCALL_SysReceive,
    OSCALL_SysPoll,
    OSCALL_SysEpollCreate,
    OSCALL_SysEpollCtl,
    OSCALL_SysEpollWait,
    OSCALL_SysMemfdCreate,
    OSCALL_SysFtruncate,
    OSCALL_SysSeals,
    OSCALL_SysMmap,
    OSCALL_SysMadvise,
    OSCALL_SysMkdir,
    OSCALL_SysPipe,
    OSCALL_SysFileFlags,
    OSCALL_SysStat,
    OSCALL_SysThread,
    OSCALL_SysOpen,
    OSCALL_SysSignalMask,
    OSCALL_SysSignalAction,
    OSCALL_SysLock,
    OSCALL_SysSync,
    OSCALL_SysWrite,
    OSCALL_SysRead,
    OSCALL_SysRename,
    OSCALL_COUNT
};

const char* OsCallName(OsCall call);

// The nth call of `call` from now on (1 = the next one), and the count-1
// calls after it, return rc instead of doing their work. For calls that
// return a handle or a pointer, rc is what they return (0 for failure).
// DosExit cannot be failed: it always ends the process.
void OsTestFail(OsCall call, unsigned nth, long rc, unsigned count = 1);
// How many of the failures armed for call are still to come: a test tells
// by it that the call it failed was made.
unsigned OsTestFailsLeft(OsCall call);

// Recording: each call made while recording is on appends one entry, its
// name followed by its text arguments, e.g.
// "RexxRegisterFunctionDll ZodErPrfOpen ZODER ZodErPrfOpen".
void OsTestRecord(bool on);
int OsTestLogCount();
const char* OsTestLogEntry(int i);
// Entries joined by "\n", optionally only those of one call family prefix
// ("Dos", "Rexx", "Prf", "Win"); into buf, returns buf.
const char* OsTestLogJoined(char* buf, unsigned long cb, const char* prefix = nullptr);

// Disarm every fault and clear the log.
void OsTestReset();

// Run the exit list now with the given termination code, as the process end
// would, and empty it. For tests that drive termination codes other than
// TC_EXIT.
void OsTestRunExitList(ULONG termCode);

// Forget every semaphore, profile and exit-list entry. Only for a process in
// which no other thread uses the layer.
void OsTestClearTables();

// Threads currently waiting on an event or a mutex, so that tests can act
// once a waiter is parked instead of sleeping.
ULONG OsTestEventWaiters(HEV hev);
ULONG OsTestMutexWaiters(HMTX hmtx);

// Inside the layer: consulted first by every call. Returns true when the call
// is to fail, with *prc set. `args` (may be null) is logged after the name.
bool OsHookFire(OsCall call, long* prc, const char* args = nullptr);
// As OsHookFire, and never logged: for the signal calls around every
// exported function, so that a log shows what the function itself did.
bool OsHookFireUnlogged(OsCall call, long* prc);
bool OsHookFire2(OsCall call, long* prc, const char* a, const char* b, const char* c);
// As OsHookFire, with the logged text formatted from numbers by fmt, and
// only when something is armed.
bool OsHookFireFormat(OsCall call, long* prc, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Points inside the layer where a test may hold the thread that reaches
// them, to force one interleaving instead of hoping for it. Null in a
// normal run: each point then costs one relaxed load.
enum OsTestPoint : int {
    OSPOINT_MutexGivingUp,       // a timed request out of time, before it backs out
    OSPOINT_MutexQueued,         // a request queued to sleep; detail: sleepers ahead of it
    OSPOINT_EventCloseDeciding,  // an event close between its mark and its look at the waiters
    OSPOINT_AwaitingClose,       // a waiter looking again while a close of its object decides
    OSPOINT_ServerStarting,      // the server thread, before its interpreter instance starts
    OSPOINT_FileOpening,         // a file about to be opened through the seam (a profile's)
    OSPOINT_SessionTaken,        // a session server has taken a request, before it runs; handle: the connection
    OSPOINT_SessionAnswered,     // a session server has answered a request (or begun to send the answer)
    OSPOINT_KeepCompacting,      // a store's compaction; detail: 0 copied, 1 before its rename, 2 after it
};
typedef void (*OsTestPointHook)(OsTestPoint point, ULONG handle, ULONG detail);
extern std::atomic<OsTestPointHook> g_osTestPoint;
inline void OsTestAt(OsTestPoint point, ULONG handle, ULONG detail = 0) {
    OsTestPointHook hook = g_osTestPoint.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(point, handle, detail);
}
