// A forked child has only the thread that forked. Semaphores that threads of
// the parent held, or slept on, would stay held for ever there: the child's
// semaphore tables are made fresh (the package is their only user), and so
// is the exit list's lock. Profile files stay open: their descriptors are
// the child's too. The count of the package's threads is the child's own.
#include <new>

#include "platform/os_services.h"

void OsClearEventTable();
void OsClearMutexTable();
void OsExitListAfterForkChild();
void OsTestControlAfterForkChild();
void OsProcessCountAfterForkChild();
void OsThreadsAfterForkChild();

void OsAfterForkChild() {
    OsClearEventTable();
    OsClearMutexTable();
    OsExitListAfterForkChild();
    OsTestControlAfterForkChild();
    OsProcessCountAfterForkChild();
    OsThreadsAfterForkChild();
}
