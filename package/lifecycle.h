// The package's lifecycle in one table: each subsystem's steps around a
// fork and at the process end, and the threads it starts. The frame walks
// it from its one fork registration and its one exit routine.
//
// Order: the table's. Fork prepare runs from the last entry to the first,
// parent and child from the first to the last (a subsystem's child step
// may use those above it, made fresh just before). The exit steps run from
// the last entry to the first, inside the package's exit routine.
#pragma once

struct LifecycleEntry {
    const char* name;
    void (*forkPrepare)();
    void (*forkParent)();
    void (*forkChild)();
    void (*atExit)();
    // Wakes the subsystem's idle threads when the watch of the process end
    // begins (see process_end.h), so that they look at it.
    void (*watchEnd)();
    // The threads it starts, all through DosCreateThread: what they are.
    const char* threads;
};

extern const LifecycleEntry kLifecycle[];
extern const int kLifecycleCount;
