// The in-process shared variable calls behind ZodErValue and ZodErDrop: what
// the exported functions run when no session is selected, and what a session
// server runs for each request it receives.
#pragma once

#include "platform/rexx_binding.h"

APIRET ShrLocalValue(ULONG argc, PRXSTRING argv, PRXSTRING pResult);
APIRET ShrLocalDrop(ULONG argc, PRXSTRING argv, PRXSTRING pResult);
