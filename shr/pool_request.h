// Executes one request block against the variable pool, on the server
// thread.
#pragma once

#include "platform/rexx_binding.h"

// The pool's return flags for the block.
ULONG ShrExecute(PSHVBLOCK pshv);
