// The lifecycle table: each subsystem exports its row from its own header.
//
// Rows from the first to the last, with the steps each has (P prepare,
// p parent, c child, x exit, w watch, r test reset):
//   test control: faults and log  r
//   events                        c r
//   mutexes                       c r
//   exit list                     c r
//   test control: lock            c
//   profile files                 r
//   process count                 c
//   threads                       c
//   frame                         c x r
//   process end                   c
//   variable server               P c x w r
//   session client                c
//   profiles                      P p c x r
// So a fork's child runs events, mutexes, exit list, test-control lock,
// process count, threads, frame, process end, variable server, session
// client, profiles; a test reset runs faults and log, events, mutexes, exit
// list, profile files, frame, variable server, profiles; prepare runs
// profiles then the variable server, the exit steps profiles, variable
// server, frame.
#include "package/lifecycle.h"

#include "call/process_end.h"
#include "package/frame.h"
#include "platform/os_services.h"
#include "platform/test_control.h"
#include "profile/profile_table.h"
#include "session/client/client.h"
#include "vars/server.h"

const LifecycleRow* const kLifecycle[] = {
    &kOsTestFaultsRow, &kOsEventsRow,       &kOsMutexesRow, &kOsExitListRow, &kOsTestLockRow,
    &kOsProfilesRow,   &kOsProcessCountRow, &kOsThreadsRow, &kFrameRow,      &kProcessEndRow,
    &kServerRow,       &kSessionClientRow,  &kProfilesRow,
};
const int kLifecycleCount = sizeof kLifecycle / sizeof kLifecycle[0];

std::atomic<void (*)(int row)> g_lifecycleTestWatch{nullptr};

namespace {

typedef void (*Step)();

void Run(int i, Step LifecycleRow::*column) {
    Step step = kLifecycle[i]->*column;
    if (step == nullptr) return;
    void (*watch)(int) = g_lifecycleTestWatch.load(std::memory_order_relaxed);
    if (watch != nullptr) watch(i);
    step();
}

void Forward(Step LifecycleRow::*column) {
    for (int i = 0; i < kLifecycleCount; ++i) Run(i, column);
}

void Backward(Step LifecycleRow::*column) {
    for (int i = kLifecycleCount; i-- > 0;) Run(i, column);
}

}  // namespace

void LifecycleForkPrepare() { Backward(&LifecycleRow::forkPrepare); }
void LifecycleForkParent() { Forward(&LifecycleRow::forkParent); }
void LifecycleForkChild() { Forward(&LifecycleRow::forkChild); }
void LifecycleAtExit() { Backward(&LifecycleRow::atExit); }
void LifecycleWatchEnd() { Forward(&LifecycleRow::watchEnd); }
void LifecycleTestReset() { Forward(&LifecycleRow::testReset); }
