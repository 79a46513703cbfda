/*
 * Forwards each call to the interpreter's function of the same purpose once the fault hook has let
 * it pass. A hook that fires supplies the return value, and the interpreter is then not entered,
 * so output arguments keep what the caller left in them. Otherwise arguments and result go through
 * unchanged. No state is kept here beyond what the hook records.
 */
#include "platform/rexx_binding.h"

#include "platform/test_control.h"

APIRET RxiRegisterFunctionDll(const char* pszName, const char* pszModule, const char* pszEntry) {
    long frc;
    if (OsHookFire(OSCALL_RexxRegisterFunctionDll, &frc, pszName, pszModule, pszEntry))
        return static_cast<APIRET>(frc);
    return RexxRegisterFunctionDll(pszName, pszModule, pszEntry);
}

APIRET RxiDeregisterFunction(const char* pszName) {
    long frc;
    if (OsHookFire(OSCALL_RexxDeregisterFunction, &frc, pszName)) return static_cast<APIRET>(frc);
    return RexxDeregisterFunction(pszName);
}

APIRET RxiRegisterExitExe(const char* pszName, RexxExitHandler* pfnHandler, unsigned char* pUserArea) {
    long frc;
    if (OsHookFire(OSCALL_RexxRegisterExitExe, &frc, pszName)) return static_cast<APIRET>(frc);
    return RexxRegisterExitExe(pszName, pfnHandler, pUserArea);
}

APIRET RxiStart(LONG argc, PRXSTRING argv, const char* pszProgram, PRXSTRING instore,
                const char* pszEnv, LONG callType, PRXSYSEXIT exits, SHORT* pRc,
                PRXSTRING result) {
    long frc;
    if (OsHookFire(OSCALL_RexxStart, &frc, pszProgram)) return static_cast<APIRET>(frc);
    return RexxStart(argc, argv, pszProgram, instore, pszEnv, callType, exits, pRc, result);
}

APIRET RxiVariablePool(PSHVBLOCK pshv) {
    long frc;
    if (OsHookFire(OSCALL_RexxVariablePool, &frc)) return static_cast<APIRET>(frc);
    return RexxVariablePool(pshv);
}

void* RxiAllocateMemory(ULONG cb) {
    long frc;
    // The armed value is returned as the address itself, so a simulated failure has to be armed as
    // 0.
    if (OsHookFire(OSCALL_RexxAllocateMemory, &frc)) return reinterpret_cast<void*>(frc);
    return RexxAllocateMemory(cb);
}
