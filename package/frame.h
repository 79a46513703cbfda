// The package frame: per-process state set up at load, the module entry, the
// exit routine, and the calling conventions shared by the exported functions.
#pragma once

#include <atomic>

#include "package/function_table.h"
#include "platform/os_types.h"
#include "platform/rexx_binding.h"

// Anchor block, startup mutex and ready event, set up by the module entry.
// hab is atomic: the exit routine releases it while profile calls on other
// threads may read it.
extern std::atomic<HAB> hab;
extern HMTX hmtxStart;
extern HEV hevReady;

// Module entry: ulFlag 0 at load, 1 at free. Returns 1 for success, 0 for
// failure (at load: the load is refused).
ULONG ModuleEntry(ULONG hmod, ULONG ulFlag);

// Exit routine, run once from the process exit list.
void ExitRoutine(ULONG termCode);

// False until a load has succeeded, and for good after a refused one: every
// exported function then answers 40 and touches nothing, since the loader
// here cannot refuse a library once its constructor runs.
bool PackageLoaded();

// Forget all package state of the frame (tests only; no other thread may run
// package code).
void FrameTestReset();

// Exported functions: the interpreter's external-function signature.
#define ZODER_EXPORT extern "C" __attribute__((visibility("default")))
typedef APIRET ExternalFunction(PCSZ pszName, ULONG argc, PRXSTRING argv, PCSZ pszQueue,
                                PRXSTRING pResult);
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

// Result codes of the exported functions.
constexpr APIRET RC_OK = 0;
constexpr APIRET RC_BADCALL = 40;

// Module name passed to the interpreter, equal to the library's own.
extern const char kModuleName[];
