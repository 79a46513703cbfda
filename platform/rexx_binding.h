// The interpreter calls the package makes, each passing through the layer's
// test control (fault injection, call log) on its way to Regina.
#pragma once

#define INCL_RXSHV
#define INCL_RXFUNC
#define INCL_RXSYSEXIT
#include <rexxsaa.h>

#include "platform/os_types.h"

// Longest value, and longest name, the pool holds (2 GiB - 10, measured):
// Regina 3.6 sizes a string with its header in a signed 32-bit int, and a
// set one byte longer, up to 2 GiB - 1, ends the interpreter (SIGSEGV); a
// longer one it would cut while reporting a set.
constexpr ULONG kPoolMaxLength = 2147483638ul;

// The interpreter's upper case of a name's stem: a to z only, whatever the
// locale.
inline char RexxUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

APIRET RxiRegisterFunctionDll(const char* pszName, const char* pszModule, const char* pszEntry);
APIRET RxiDeregisterFunction(const char* pszName);
APIRET RxiRegisterExitExe(const char* pszName, RexxExitHandler* pfnHandler, unsigned char* pUserArea);
APIRET RxiStart(LONG argc, PRXSTRING argv, const char* pszProgram, PRXSTRING instore,
                const char* pszEnv, LONG callType, PRXSYSEXIT exits, SHORT* pRc,
                PRXSTRING result);
APIRET RxiVariablePool(PSHVBLOCK pshv);
void* RxiAllocateMemory(ULONG cb);
