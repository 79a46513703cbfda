// Test control of the platform layer: make any layer call fail with a chosen
// code, and record which calls were made in what order. Nothing is armed in
// a normal run; then every call behaves as documented and costs one relaxed
// load here.
#pragma once

#include <atomic>

#include "platform/lifecycle_row.h"
#include "platform/os_types.h"

// The calls of the layer itself; the system calls follow, from their table.
#define OS_LAYER_CALLS(X)                                                                        \
    X(SupportInit) X(DosCreateEventSem) X(DosCloseEventSem) X(DosPostEventSem) X(DosResetEventSem) \
    X(DosWaitEventSem) X(DosCreateMutexSem) X(DosCloseMutexSem) X(DosRequestMutexSem)             \
    X(DosReleaseMutexSem) X(DosCreateThread) X(DosExitList) X(DosExit) X(WinInitialize)          \
    X(WinTerminate) X(PrfOpenProfile) X(PrfCloseProfile) X(RexxRegisterFunctionDll)              \
    X(RexxDeregisterFunction) X(RexxRegisterExitExe) X(RexxStart) X(RexxVariablePool)            \
    X(RexxAllocateMemory) X(ProcessCountOpen) X(ProcessCountRead)

enum OsCall : int {
#define OS_LAYER_CALL(name) OSCALL_##name,
    OS_LAYER_CALLS(OS_LAYER_CALL)
#undef OS_LAYER_CALL
// The system calls (platform/os_syscall_table.h); rc is the errno, or the
// error number of the calls that return one.
#define OS_SYSCALL(call, log) OSCALL_##call,
#include "platform/os_syscall_table.h"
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

// Lifecycle rows (platform/lifecycle_row.h): the faults and the log are
// forgotten by a test reset, the lock made anew in a forked child. A test
// reset forgets every semaphore, profile and exit-list entry through the
// rows of the parts that keep them.
extern const LifecycleRow kOsTestFaultsRow;
extern const LifecycleRow kOsTestLockRow;

// Threads currently waiting on an event or a mutex, so that tests can act
// once a waiter is parked instead of sleeping.
ULONG OsTestEventWaiters(HEV hev);
ULONG OsTestMutexWaiters(HMTX hmtx);

// Set when any fault is armed or recording is on; the hooks below read only
// it in a normal run.
extern std::atomic<bool> g_osTestArmed;

// Inside the layer: consulted first by every call of the layer itself.
// Returns true when the call is to fail, with *prc set. The texts given (up
// to the last one that is not null) are logged after the name.
bool OsHookFireArmed(OsCall call, long* prc, const char* a, const char* b, const char* c);
inline bool OsHookFire(OsCall call, long* prc, const char* a = nullptr, const char* b = nullptr,
                       const char* c = nullptr) {
    return g_osTestArmed.load(std::memory_order_acquire) && OsHookFireArmed(call, prc, a, b, c);
}
// As OsHookFire, with the logged text formatted from numbers by fmt, and
// only when something is armed.
bool OsHookFireFormat(OsCall call, long* prc, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The seam of a system call's wrapper (platform/os_syscall.cpp): true when
// the call is to fail, with *err set to the armed code. Logged as its row in
// the table says.
bool OsSysFaultArmed(OsCall call, int* err);
inline bool OsSysFault(OsCall call, int* err) {
    return g_osTestArmed.load(std::memory_order_acquire) && OsSysFaultArmed(call, err);
}

// Points inside the layer where a test may hold the thread that reaches
// them, to force one interleaving instead of hoping for it. Null in a
// normal run: each point then costs one relaxed load.
enum OsTestPoint : int {
    OSPOINT_MutexGivingUp,       // a timed request out of time, before it backs out
    OSPOINT_MutexQueued,         // a request queued to sleep; detail: sleepers ahead of it
    OSPOINT_EventCloseDeciding,  // an event close between its mark and its look at the waiters
    OSPOINT_AwaitingClose,       // a waiter looking again while a close of its object decides
    OSPOINT_ServerStarting,      // the server thread, before its interpreter instance starts
    OSPOINT_FileOpening,         // a profile file about to be opened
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
