// What every exported function does before anything else: SIGHUP and
// thread cancellation are held off for the whole call, a forked child whose
// fork steps were lost runs them, and the calling thread is noted as one of
// the host's, so that its end can end the process when it is the last. The
// signal is given back last, after the cancel state: a held SIGHUP whose
// handler jumps out finds the call all done.
#pragma once

#include "call/fork_check.h"
#include "call/process_end.h"
#include "platform/os_cancel.h"
#include "platform/os_signal_hold.h"

class FrameEntry {
public:
    FrameEntry() {
        CallForkCheck();
        NoteHostThread();
    }

private:
    OsHoldSighup holdSighup_;  // first made, last undone
    OsNoCancel noCancel_;
};
