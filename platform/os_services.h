// The operating-system services the package uses: event and mutex
// semaphores, threads, the process exit list, process exit, the anchor block
// and profile files. Implemented on Linux futexes, pthreads and atexit.
//
// Handles index fixed static tables and are never freed memory, so a stale
// or closed handle is answered with ERROR_INVALID_HANDLE, never a crash.
#pragma once

#include <signal.h>

#include "platform/lifecycle_row.h"
#include "platform/os_types.h"

// Support library set-up, the first step of the module entry. Detects what
// the layer needs (processor count for spinning). Non-zero refuses the load.
APIRET OsSupportInit();

// Event semaphores: a post stays in force until a reset and releases every
// waiter, present and later. Closing an event with a waiter gives
// ERROR_SEM_BUSY and leaves it intact.
APIRET DosCreateEventSem(const char* pszName, HEV* phev, ULONG flAttr, bool fState);
APIRET DosCloseEventSem(HEV hev);
APIRET DosPostEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, ULONG* pulPostCt);
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);

// A word kept beside an event, in its cache line, for what a poster hands
// over with its post (an address, an answer): it then travels to the waiter
// with the post instead of on a line of its own. Written before the post,
// read after the wait; null for a bad handle.
union EventCompanion {
    void* pointer = nullptr;  // initialised, so that event tables are constant-initialised
    ULONG value;
};
EventCompanion* OsEventCompanion(HEV hev);

// Mutex semaphores: the owning thread is granted the mutex again (counted);
// SEM_IMMEDIATE_RETURN with another owner gives ERROR_TIMEOUT. Closing an
// owned or awaited mutex gives ERROR_SEM_BUSY.
APIRET DosCreateMutexSem(const char* pszName, HMTX* phmtx, ULONG flAttr, bool fState);
APIRET DosCloseMutexSem(HMTX hmtx);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout);
APIRET DosReleaseMutexSem(HMTX hmtx);

// Threads. A stack size below the platform minimum is raised to it.
// Only the package's own threads are made here: they start with every
// asynchronous signal blocked (all but the faults a thread causes itself),
// so that the host's signals land on the host's threads.
APIRET DosCreateThread(TID* ptid, PFNTHREAD pfn, ULONG arg, ULONG flags, ULONG cbStack);
TID OsCurrentThreadId();
// Threads made by DosCreateThread now inside their body, and in *changes a
// count of their starts and ends. A thread counts itself only once it
// exists and stops before it is gone, so the number never exceeds what
// the kernel counts of them while *changes stays the same.
ULONG OsPackageThreads(ULONG* changes);
// A thread that runs as one of the host's would: with the given signal
// mask and the default stack, not counted by OsPackageThreads, detached.
// For work that must not run on a package thread (the end of a process,
// whose exit handlers are the host's). The seam counts it as a
// DosCreateThread.
APIRET OsCreateHostThread(PFNTHREAD pfn, ULONG arg, const sigset_t* mask);

// The process as the kernel counts it, in one read of /proc/self/stat: the
// state letter of its main thread and its number of threads (a main that
// ended while others live stays counted, as state 'Z'). false when it could
// not be read (no /proc, no descriptor, any failure): nothing is known then.
// The file stays open for the next read (close-on-exec); a host that closes
// its descriptor, or reuses the number, is noticed and keeps its own file.
bool OsReadProcessCount(char* mainState, long* threads);
// Opens that file now, if it is not open yet, so that a later read needs no
// free descriptor; false when it could not be opened.
bool OsOpenProcessCount();

// Exit list: routines run once at a normal process end (return from main or
// exit()) with TC_EXIT, in ascending invocation order; each hands on with
// EXLST_EXIT. Request word: function in the low byte, order in the next.
APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn);

// Ends the process (EXIT_PROCESS) with the given code; the exit list runs.
void DosExit(ULONG action, ULONG result);

// The layer's lifecycle rows (platform/lifecycle_row.h). A forked child has
// only the thread that forked: semaphores that threads of the parent held,
// or slept on, would stay held for ever there, so the child's semaphore
// tables are made fresh (the package is their only user), and so are the
// locks of the exit list and of the count file; callers then create what
// they need afresh. Profile files stay open: their descriptors are the
// child's too. The count of the package's threads is the child's own.
extern const LifecycleRow kOsEventsRow;        // child, test reset: every event forgotten
extern const LifecycleRow kOsMutexesRow;       // child, test reset: every mutex forgotten
extern const LifecycleRow kOsExitListRow;      // child: its lock anew; test reset: emptied
extern const LifecycleRow kOsProfilesRow;      // test reset: every profile file closed
extern const LifecycleRow kOsProcessCountRow;  // child: the parent's count file dropped
extern const LifecycleRow kOsThreadsRow;       // child: only the forking thread counted

// Anchor block.
HAB WinInitialize(ULONG flOptions);
bool WinTerminate(HAB hab);

// Profile files held open by name: a non-zero handle, unique while open, or
// 0 when the file cannot be opened or created, or when kOsProfileHandles are
// open already. Closing 0 or a handle that is not open has no effect. The
// limit is the layer's, for any caller; the package's profile table keeps
// fewer (kProfileSlots) and needs one handle for each.
constexpr uint32_t kOsProfileHandles = 64;
HINI PrfOpenProfile(HAB hab, const char* pszFileName);
bool PrfCloseProfile(HINI hini);
