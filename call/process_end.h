// The end of a process whose main ended with pthread_exit. Linux ends such a
// process when its last thread ends, and the parked server thread would
// keep it alive for ever. So once a host thread that used the package has
// ended in a way that may leave only the package's threads (main itself,
// or any thread when main never used the package), the idle server looks,
// now and then, at the kernel's count of the process's threads: when main
// has ended and every thread left is one of the package's, the process
// ends as the last thread's end would have, by exit(0), so that the exit
// list runs: from a thread started for it with the host's signal mask
// (main's) and the default stack, so that the host's exit handlers run as
// on a thread of its own and the server still answers their calls. The
// count is one read, a snapshot; when it cannot be read (no /proc, any
// failure), or no thread can be had, nothing is decided and the process
// stays alive until a later look. The count's file is opened when the
// server starts, so a process with no free descriptor by then still ends.
#pragma once

#include "platform/lifecycle_row.h"

// Set up at load; the loading thread counts as a host thread.
void ProcessEndInit();
// Marks the calling thread as a host thread (once per thread; cheap after).
void NoteHostThread();
// Whether the package's threads are to look at the count when idle.
bool ProcessEndWatching();
// One look, from a package thread: ends the process when only package
// threads remain after main's end; returns in any case, also when
// undecided (the end runs on a thread of its own).
void ProcessEndCheck();
// At the server's start: opens what the looks read.
void ProcessEndPrepare();
// The watching thread's wake: run once when watching begins (set by the
// lifecycle registry).
void ProcessEndSetWake(void (*wake)());
// In a forked child: only the forking thread, now the child's main.
void ProcessEndAfterForkChild();
// Its lifecycle row: that child step.
extern const LifecycleRow kProcessEndRow;
