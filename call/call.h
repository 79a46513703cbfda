// What every exported function is: the interpreter's external-function
// signature, exported with C linkage, answering one of these codes.
#pragma once

#include "platform/rexx_binding.h"

#define ZODER_EXPORT extern "C" __attribute__((visibility("default")))
typedef APIRET ExternalFunction(PCSZ pszName, ULONG argc, PRXSTRING argv, PCSZ pszQueue,
                                PRXSTRING pResult);

// Result codes of the exported functions.
constexpr APIRET RC_OK = 0;
constexpr APIRET RC_BADCALL = 40;
