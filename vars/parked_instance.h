// An interpreter instance parked in its termination exit: the program
// "exit" runs on the calling thread with the exit the caller registered,
// whose handler then runs inside the program, with the instance's variable
// pool, for as long as it keeps the thread. The variable server parks its
// instance so; the fuzz target runs its calls so, as a host's do.
#pragma once

#include "platform/rexx_binding.h"

// Runs the program with argc arguments argv (0 and nullptr for none) under
// the name programName and the termination exit exitName; once it has
// ended, frees what the interpreter allocated for it. What RexxStart
// returned.
APIRET ParkedInstanceRun(const char* exitName, const char* programName, LONG argc, PRXSTRING argv);
