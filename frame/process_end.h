// The end of a process whose main ended with pthread_exit. Linux ends such a
// process when its last thread ends, and the parked server thread would
// keep it alive for ever. Threads that used the package (or loaded it) are
// watched: when one of them ends after main has, and only the package's own
// threads remain, the process ends as it would have, by exit(0), so that
// the exit list still runs. Nothing is watched, and nothing costs, while
// threads merely sleep.
#pragma once

#include <sys/types.h>

// Set up at load; the loading thread counts as a host thread.
void ProcessEndInit();
// Marks the calling thread as a host thread (once per thread; cheap after).
void NoteHostThread();
// The kernel's id of the server thread, for the count of what remains.
void NotePackageThread(pid_t tid);
// In a forked child: no watcher runs there yet.
void ProcessEndAfterForkChild();
