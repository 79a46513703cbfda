// The package frame: the module entry, the exit routine and the export
// table of the assembled package.
#pragma once

#include "call/call.h"
#include "call/loaded.h"
#include "package/function_table.h"
#include "platform/lifecycle_row.h"
#include "platform/os_types.h"
#include "platform/rexx_binding.h"
#include "profile/profile_table.h"
#include "vars/shared_functions.h"

// Module entry: ulFlag 0 at load, 1 at free. Returns 1 for success, 0 for
// failure (at load: the load is refused).
ULONG ModuleEntry(ULONG hmod, ULONG ulFlag);

// Exit routine, run once from the process exit list.
void ExitRoutine(ULONG termCode);

// Forget all package state of the frame (tests only; no other thread may run
// package code).
void FrameTestReset();

// Its lifecycle row: the start latch made anew in a forked child, the anchor
// block released at the end.
extern const LifecycleRow kFrameRow;

// Every exported function, declared by its subsystem too: the list and the
// subsystems agree, or this does not compile.
#define ZODER_DECLARE_FUNCTION(name) ZODER_EXPORT ExternalFunction name;
ZODER_FUNCTIONS(ZODER_DECLARE_FUNCTION)
#undef ZODER_DECLARE_FUNCTION

// The exported functions with their entry points, in registration order.
struct ExportedFunction {
    const char* name;
    ExternalFunction* entry;
};
extern const ExportedFunction kExportedFunctions[];
extern const int kExportedFunctionCount;

// Module name passed to the interpreter, equal to the library's own.
extern const char kModuleName[];
