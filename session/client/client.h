// Shared variables of a session: when ZODER_SESSION names one at the first
// ZodErValue or ZodErDrop of a process, the process's shared variables are
// those of the session's server, reached over its socket.
#pragma once

#include "platform/lifecycle_row.h"
#include "platform/rexx_binding.h"
#include "session/wire/frame.h"

// Decided once per process (again in a forked child): true when the
// process's shared variables are a session's.
bool SessionSelected();
// Lifecycle: the fork child's step, and the row that names it.
void SessionAfterForkChild();
extern const LifecycleRow kSessionClientRow;

// Has the session's server execute the call (kind kRequestValue or
// kRequestDrop, session/wire/frame.h); answers as the in-process call
// would (result code and result string).
APIRET SessionCall(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult);
