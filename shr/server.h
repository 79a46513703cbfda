// The variable server: one background thread per process whose parked
// interpreter instance holds the shared variables, and the hand-off through
// which callers' threads have requests executed there, one at a time.
#pragma once

#include <atomic>

#include "platform/os_types.h"
#include "platform/rexx_binding.h"

// Atomic because the teardown at process end clears them while other
// threads may still be calling in.
extern std::atomic<TID> tidServer;
extern std::atomic<HEV> hevRequest;
extern std::atomic<HEV> hevDone;
extern std::atomic<HMTX> hmtxRequest;

// Status codes of StartServer besides 0 (ready) and a failed request for
// hmtxStart (its code).
constexpr APIRET START_SEM_FAILED = 1;
constexpr APIRET START_THREAD_FAILED = 0xBAD;

// Stack of the server thread. The platform refuses stacks below 16 KiB and
// Regina's start-up alone uses more; see the README on how it was chosen.
constexpr ULONG kServerStackSize = 256 * 1024;

APIRET StartServer();
void CloseServer();

// Client side of the hand-off. RequestBegin waits for a started server to be
// ready, takes hmtxRequest and places the block in the request slot (false:
// no server serves, or no request can be made; nothing held);
// RequestExchange runs one exchange (false: the server cannot be reached);
// RequestPoolRc is the pool's return value of the latest exchange, valid
// until RequestEnd releases the mutex.
bool RequestBegin(PSHVBLOCK pshv);
bool RequestExchange();
ULONG RequestPoolRc();
void RequestEnd();

// The termination exit of the server's instance.
LONG ZodErShrHandler(LONG exitNumber, LONG subfunction, PEXIT parms);

// Forget all server state (tests only; no server thread may exist).
void ServerTestReset();
