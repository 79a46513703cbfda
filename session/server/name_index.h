// A session server's index of its variables' names, and the requests of
// the shell that use it (zoder-session get/set/list/dump/load).
//
// Regina's pool walk (RXSHV_NEXTV) starts again from the first variable
// after any other pool call, so a walk of many variables cannot be cut
// into slices with other callers served in between. The server keeps the
// names itself instead: each set the pool answers as a creation ("ERROR:",
// then checked with a fetch) adds the name as the pool derives it (the
// stem upper-cased, each tail symbol replaced by its value), each drop
// takes it (a stem's drop, every name of the stem) out. Sets of names that
// have a value and fetches, the calls that matter, pass by it untouched.
//
// Invariants:
//  - Only the pool's thread (the session server's loop) uses any of it.
//  - The index holds exactly the names that have a value in the pool and
//    were made through the server (a stem's default apart from the
//    compound of the empty tail), and the compounds dropped while their
//    stem has a default, which the pool reads as their names; status counts
//    the variables among them.
//  - The change count grows with every set, drop and load: two slices cut
//    at the same count saw the same variables.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rexx_binding.h"

// Around each of the package's requests (kinds 1 and 2).
struct WalkNote {
    bool dropping;  // a drop of a name the pool takes
    bool stem;
    std::string derived;
};
void WalkBeforeCall(unsigned kind, ULONG argc, PRXSTRING argv, WalkNote* note);
void WalkAfterCall(const WalkNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result);

// The shell's kinds (kRequestVar, kRequestWalk, kRequestLoad): the answer
// in *result, in storage of the interpreter's when it is longer than the
// buffer the caller offered.
APIRET WalkExecute(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING result);

// How many variables the index holds.
uint64_t WalkCount();
