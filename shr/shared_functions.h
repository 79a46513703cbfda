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

// One call as steps, for callers that run several through the pool in one
// exchange (the session server). Begin checks the call and prepares its
// trip (done already when it needs none); AfterTrip takes the pool's flags
// for it (ok false: the server could not be reached) and either finishes it
// or prepares one more trip. ShrCallsRun makes the trips of n calls
// together, a chain of their blocks at a time, until all are done.
constexpr unsigned kShrCallValue = 1;  // as the session protocol's kinds
constexpr unsigned kShrCallDrop = 2;
enum ShrOp { kShrFetch, kShrSet, kShrDrop };
struct ShrCall {
    SHVBLOCK shv;
    PRXSTRING result;
    size_t room;
    ShrOp op;
    int trips;
    APIRET rc;
    bool done;
};
void ShrCallBegin(ShrCall* c, unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult, size_t room);
void ShrCallAfterTrip(ShrCall* c, bool ok, ULONG poolRc);
void ShrCallsRun(ShrCall** calls, size_t n);
// As ShrCallsRun, on the server thread itself: each trip is the pool's
// execution of the chain, made here (ServerSetPoolLoop).
void ShrCallsRunHere(ShrCall** calls, size_t n);
