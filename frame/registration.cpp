// ZolLoadFuncs and ZolDropFuncs: walk the function-name table, registering
// or withdrawing each name for the calling thread's interpreter instance.
#include "frame/frame.h"
#include "frame/result_string.h"
#include "platform/os_cancel.h"

const char kModuleName[] = "ZODER";

namespace {

// Each name is both the REXX function name and the exported entry point.
const char* const kFunctionNames[] = {
    "ZodErPrfOpen", "ZodErPrfClose", "ZodErPrfFlush", "ZodErValue",
    "ZodErDrop",    "ZolLoadFuncs",  "ZolDropFuncs",
};

}  // namespace

APIRET ZolLoadFuncs(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING pResult) {
    OsNoCancel noCancel;
    if (!PackageLoaded()) return RC_BADCALL;
    ResultSetEmpty(pResult);
    if (argc != 0) return RC_BADCALL;
    for (const char* name : kFunctionNames) RxiRegisterFunctionDll(name, kModuleName, name);
    return RC_OK;
}

APIRET ZolDropFuncs(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING pResult) {
    OsNoCancel noCancel;
    if (!PackageLoaded()) return RC_BADCALL;
    ResultSetEmpty(pResult);
    if (argc != 0) return RC_BADCALL;
    for (const char* name : kFunctionNames) RxiDeregisterFunction(name);
    return RC_OK;
}
