// Placeholder until sessions exist: no process selects one.
#include "shr/session_client.h"

bool SessionSelected() { return false; }

APIRET SessionCall(SessionCallKind, ULONG, PRXSTRING, PRXSTRING) { return 40; }
