// Shared set-up for the unit tests: a freshly loaded package in this
// process, and REXX programs run in-process against the statically linked
// functions.
#pragma once

#include <string>
#include <vector>

#include "package/frame.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

// Forgets every piece of package and layer state (the lifecycle table's test
// reset, row by row); then, if load is true,
// runs the module entry for a load and expects it to succeed.
void FreshPackage(bool load = true);

// Registers the seven functions for the calling thread as in-process
// functions (the statically linked copies, not the shared library).
void RegisterInProcess();

// Runs REXX source on the calling thread; returns what the program returned
// (its EXIT value), and the RexxStart return code in *rc.
std::string RunRexx(const std::string& source, long* rc = nullptr);

// Calls an exported function with the given arguments; a null entry in
// present[] makes that argument omitted. Result into *out (copied).
struct CallResult {
    APIRET rc;
    std::string value;
    bool inBuffer;  // the result stayed in the 256-byte buffer
};
CallResult CallFunction(ExternalFunction* fn, std::initializer_list<const char*> args);
CallResult CallFunctionRaw(ExternalFunction* fn, ULONG argc, RXSTRING* argv);

// What this process's file descriptors are open on, one path each.
std::vector<std::string> OpenFileTargets();

// The log as one string, entries separated by "\n", only those starting
// with prefix (if given).
std::string Log(const char* prefix = nullptr);

// The log without the entries that equal `entry` (a parked server's waits,
// say, which it may repeat when a close looks at its event).
std::string LogWithout(const char* entry);
