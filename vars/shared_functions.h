// The in-process shared variable calls behind ZodErValue and ZodErDrop: what
// the exported functions run when no session is selected, and what a session
// server runs for each request it receives.
#pragma once

#include "call/call.h"
#include "platform/rexx_binding.h"
#include "session/wire/frame.h"

ZODER_EXPORT ExternalFunction ZodErValue;
ZODER_EXPORT ExternalFunction ZodErDrop;

APIRET ShrLocalValue(ULONG argc, PRXSTRING argv, PRXSTRING pResult);
APIRET ShrLocalDrop(ULONG argc, PRXSTRING argv, PRXSTRING pResult);

// The same call as ShrLocalValue (kind kRequestValue) or ShrLocalDrop
// (kRequestDrop), its trips to the pool made on this thread, which must be
// the server's own (ServerSetPoolLoop): the session server's way in.
// *poolRc (when given): the flags of the call's last trip, RXSHV_MEMFL when
// it was refused before any (a value too long, a name the pool does not
// take), so that a set's "ERROR:" tells a new variable from a refusal.
APIRET ShrCallHere(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult,
                   ULONG* poolRc = nullptr);

// Whether a name may reach the pool at all (one with a long tail may not;
// see shared_functions.cpp).
bool ShrPoolTakesName(const RXSTRING& name);
