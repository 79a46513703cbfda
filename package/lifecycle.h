// The package's lifecycle in one table of the subsystems' rows (see
// platform/lifecycle_row.h), walked from the frame's one fork registration,
// its one exit routine, the watch of the process end and the tests' reset.
//
// Order: the table's. Fork prepare runs from the last row to the first,
// parent and child from the first to the last (a subsystem's child step
// may use those above it, made fresh just before). The exit steps run from
// the last row to the first, inside the package's exit routine. The watch
// and the test reset run from the first to the last.
#pragma once

#include <atomic>

#include "platform/lifecycle_row.h"

extern const LifecycleRow* const kLifecycle[];
extern const int kLifecycleCount;

void LifecycleForkPrepare();
void LifecycleForkParent();
void LifecycleForkChild();
void LifecycleAtExit();
void LifecycleWatchEnd();
void LifecycleTestReset();

// Tests only: told the index of each row before its step runs in any walk
// (null in a normal run: one relaxed load per step).
extern std::atomic<void (*)(int row)> g_lifecycleTestWatch;
