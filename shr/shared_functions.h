// The in-process shared variable calls behind ZodErValue and ZodErDrop: what
// the exported functions run when no session is selected, and what a session
// server runs for each request it receives.
#pragma once

#include <cstddef>

#include "platform/rexx_binding.h"

APIRET ShrLocalValue(ULONG argc, PRXSTRING argv, PRXSTRING pResult);
// As ShrLocalValue, with a result buffer of room bytes (at least the
// interpreter's 256): a fetched value shorter than that lands there whole,
// in one trip to the pool.
APIRET ShrLocalValueInto(ULONG argc, PRXSTRING argv, PRXSTRING pResult, size_t room);
APIRET ShrLocalDrop(ULONG argc, PRXSTRING argv, PRXSTRING pResult);
