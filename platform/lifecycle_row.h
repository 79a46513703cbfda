// One row of the package's lifecycle table (package/lifecycle.cpp): a
// subsystem's steps around a fork, at the process end, at the start of the
// watch of the process end, and for a test's reset. Declared this low so
// that every layer exports its own row; a null step is none.
#pragma once

struct LifecycleRow {
    const char* name;
    void (*forkPrepare)();
    void (*forkParent)();
    void (*forkChild)();
    void (*atExit)();
    // Wakes the subsystem's idle threads when the watch of the process end
    // begins (see call/process_end.h), so that they look at it.
    void (*watchEnd)();
    // Forgets all of the subsystem's state (tests only; no other thread
    // may run package code).
    void (*testReset)();
};
