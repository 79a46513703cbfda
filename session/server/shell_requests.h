// The shell's requests to a session server (zoder-session get, set, list,
// dump, load), served on the pool's thread: get and set with the flag the
// package's answer cannot show, walks over the name index in slices, and
// loads in batches.
#pragma once

#include "platform/rexx_binding.h"

// The shell's kinds (kRequestVar, kRequestWalk, kRequestLoad): the answer
// in *result, in storage of the interpreter's when it is longer than the
// buffer the caller offered.
APIRET ShellExecute(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING result);
