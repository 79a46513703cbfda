// The variable server: one background thread per process whose parked
// interpreter instance holds the shared variables, and the hand-off through
// which callers' threads have requests executed there, one at a time.
//
// Its one lifecycle, read by every entry point:
//   not started -> starting -> serving -> closed
//                      |          |
//                      +-> failed <+  (a start that failed, or an instance
//                                      that died inside a request)
// failed and closed are final; a forked child starts again from "not
// started" with fresh semaphores (unless forked during the end, or after a
// start that did not end within kServerStartNanos, which failed).
#pragma once

#include <atomic>

#include "platform/lifecycle_row.h"
#include "platform/os_types.h"
#include "platform/rexx_binding.h"
#include "vars/handoff.h"

enum ServerLife : int { kNotStarted, kStarting, kServing, kFailed, kClosed };
ServerLife ServerState();

// The server's hand-off.
extern HandOff g_serverHandOff;
extern std::atomic<TID> tidServer;

// The start latch: the mutex a starting caller holds and the event it posts
// on leaving "starting". Made by the module entry at load and again in a
// forked child (ServerMakeLatch: false when either cannot be made, the
// mutex first, the event only after it).
extern HMTX hmtxStart;
extern HEV hevReady;
bool ServerMakeLatch();

// Status codes of StartServer besides 0 (ready) and a failed request for
// hmtxStart (its code).
constexpr APIRET START_SEM_FAILED = 1;
constexpr APIRET START_THREAD_FAILED = 0xBAD;
constexpr APIRET START_CLOSED = 0xC105;  // after the teardown: nothing starts

// Stack of the server thread. The platform refuses stacks below 16 KiB and
// Regina's start-up alone uses more; docs/design.md gives the measured peak.
constexpr ULONG kServerStackSize = 256 * 1024;

APIRET StartServer();
void CloseServer();

// Client side of the hand-off for the shared variable functions. RequestBegin
// waits for a starting server to be ready, takes hmtxRequest and places the
// block (false: no server serves; nothing held); RequestExchange runs one
// exchange (false: the server could not be reached); RequestPoolRc is the
// pool's answer to the latest exchange, valid until RequestEnd.
bool RequestBegin(PSHVBLOCK pshv);
bool RequestExchange();
ULONG RequestPoolRc();
void RequestEnd();

// A loop that serves on the server thread itself in place of the hand-off
// (the session server's): set before the first start; run once the
// instance serves. ended runs, on the server thread, if the instance ends
// under it (the interpreter ran out of memory inside a request). Nothing
// else in such a process may use the hand-off.
void ServerSetPoolLoop(void (*loop)(), void (*ended)());

// From the thread whose end begins the watch of the process end: wakes an
// idle server, whose waits are from then on timed (see call/process_end.h).
void ServerWatchEnd();

// The termination exit of the server's instance.
LONG ZodErShrHandler(LONG exitNumber, LONG subfunction, PEXIT parms);

// In a forked child, after the layer's tables were made fresh: the server
// is not started, its handles forgotten. The frame makes the start latch
// anew before the next start (ServerMakeLatch).
void ServerAfterForkChild();
// Before a fork: waits for a start under way to end (as a caller does, at
// most kServerStartNanos), so that the child finds the interpreter's locks
// free.
void ServerForkPrepare();

// Forget all server state (tests only; no server thread may exist).
void ServerTestReset();

// Its lifecycle row: the steps above, and CloseServer at the end.
extern const LifecycleRow kServerRow;
