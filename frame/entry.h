// What every exported function does before anything else: cancellation is
// held off for the whole call, and the calling thread is noted as one of
// the host's, so that its end can end the process when it is the last.
#pragma once

#include "frame/process_end.h"
#include "platform/os_cancel.h"

class FrameEntry {
public:
    FrameEntry() { NoteHostThread(); }

private:
    OsNoCancel noCancel_;
};
