// ZolLoadFuncs and ZolDropFuncs: walk the function-name table, registering
// or withdrawing each name for the calling thread's interpreter instance.
#include "call/entry.h"
#include "call/result_string.h"
#include "package/frame.h"

const char kModuleName[] = "ZODER";

// An entry Foo becomes {"Foo", Foo}, so each name matches its function's spelling.
#define ZODER_TABLE_ENTRY(name) {#name, name},
const ExportedFunction kExportedFunctions[] = {ZODER_FUNCTIONS(ZODER_TABLE_ENTRY)};
#undef ZODER_TABLE_ENTRY
const int kExportedFunctionCount = kExportedFunctionTotal;
// The build stops if the table and the declared total disagree.
static_assert(sizeof kExportedFunctions / sizeof kExportedFunctions[0] == kExportedFunctionTotal, "");

APIRET ZolLoadFuncs(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    // Checked before pResult is touched, so a call without the package loaded leaves it unchanged.
    if (!PackageLoaded()) return RC_BADCALL;
    ResultSetEmpty(pResult);
    if (argc != 0) return RC_BADCALL;
    // f.name is both the registered name and the entry point within the module.
    for (const ExportedFunction& f : kExportedFunctions)
        RxiRegisterFunctionDll(f.name, kModuleName, f.name);
    return RC_OK;
}

APIRET ZolDropFuncs(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    if (!PackageLoaded()) return RC_BADCALL;
    ResultSetEmpty(pResult);
    if (argc != 0) return RC_BADCALL;
    // Results are not looked at, so one refused name does not stop the rest.
    for (const ExportedFunction& f : kExportedFunctions) RxiDeregisterFunction(f.name);
    return RC_OK;
}
