// The hand-off: one client at a time places a request in the slot and waits
// for the server's answer. The server thread, its tests and the benchmark
// all use this one unit.
//
// Invariants:
// - Only the holder of hmtxRequest writes the request slot or posts
//   hevRequest, and it does so after storing the request.
// - The client resets hevDone before it posts hevRequest; the server stores
//   the answer and resets hevRequest before it posts hevDone. So a post never
//   satisfies the wait of a later exchange, and the answer read after the
//   wait is the one for this request.
// - A request handed over is never given up while the server may still use
//   it (it lives on the client's stack): a client whose done event vanished
//   under it (the server's is never closed) waits for the end.
#pragma once

#include <atomic>

#include "platform/os_services.h"

struct HandOff {
    // Atomic because the teardown at process end clears them while other
    // threads may still be calling in.
    std::atomic<HEV> hevRequest{0};
    std::atomic<HEV> hevDone{0};
    std::atomic<HMTX> hmtxRequest{0};
    // The request slot and the answer live beside the events, in their cache
    // line, so that each crosses between the processors with its post. They
    // point at spare words until the events exist.
    EventCompanion* requestSlot = nullptr;  // the request's address
    EventCompanion* answerSlot = nullptr;   // the server's answer
};

// Creates hevDone, hevRequest and hmtxRequest, in this order, stopping at the
// first failure (what was created stays, as the handles show). NO_ERROR or
// the failing call's code.
APIRET HandOffCreate(HandOff* h);
// Closes the three semaphores (results ignored: a waiter keeps one intact)
// and clears the handles.
void HandOffClose(HandOff* h);
// Forgets the semaphores without closing them (a forked child, whose layer
// tables were made fresh).
void HandOffForget(HandOff* h);

// Client side. Begin takes hmtxRequest and places the request (false:
// nothing held). Exchange runs one exchange (false: nothing was handed
// over). Answer is the server's answer to the latest exchange, valid until
// End releases hmtxRequest.
bool HandOffBegin(HandOff* h, void* request);
bool HandOffExchange(HandOff* h);
ULONG HandOffAnswer(const HandOff* h);
void HandOffEnd(HandOff* h);

// Server side. Await waits for a request and gives its address, or null when
// the request event is gone (process end). Reply stores the answer and
// releases the client.
void* HandOffAwait(HandOff* h);
// As Await, for at most ms milliseconds: *timedOut when no request came (a
// wait that failed otherwise counts as one too, and is simply tried again).
void* HandOffAwaitFor(HandOff* h, ULONG ms, bool* timedOut);
void HandOffReply(HandOff* h, ULONG answer);

// Waits on an event until it is posted; a wait that returns early is
// repeated. false only for a handle that is not (or no longer) an event.
bool HandOffWaitPosted(HEV hev);

// For a thread that must not return because the other side may still use
// its stack: sleeps until the process ends.
[[noreturn]] void HandOffParkUntilProcessEnd();
