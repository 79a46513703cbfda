// A session server's index of its variables' names, which the shell's
// requests walk (shell_requests.h), and the pool calls both make.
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
#include <set>
#include <string>
#include <utility>

#include "platform/rexx_binding.h"

// Around each of the package's requests (kinds 1 and 2).
struct IndexNote {
    bool dropping = false;  // a drop of a name the pool takes
    bool setting = false;   // a set of one, derived before (only when keeping)
    bool stem = false;
    std::string derived;
};
void IndexBeforeCall(unsigned kind, ULONG argc, PRXSTRING argv, IndexNote* note);
// setRc: the set's flags in the pool (ShrCallHere's poolRc).
void IndexAfterCall(const IndexNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result,
                    ULONG setRc);

// An entry of the index: the name as the pool derives it, and its kind
// (kEntryStem for a stem's default, which has the name of the compound of
// the empty tail; kEntryDropped for a compound dropped under a default).
// Sorted by name's bytes, then kind: a slice goes on after its cursor,
// however the names changed in between, and a stem's default comes before
// its compounds, which a load then sets or drops after it.
using IndexKey = std::pair<std::string, unsigned char>;
const std::set<IndexKey>& IndexNames();
// How many variables the index holds.
uint64_t IndexCount();
// Whether it holds compounds dropped under a default.
bool IndexHasDropped();
// The change count, and one more change (a load's).
uint64_t IndexGeneration();
void IndexChanged();
// How many entries fewer it holds than at its most since the last reset:
// what drops freed, for the server's give-back (memory the allocator keeps).
uint64_t IndexFallen();
void IndexFallenReset();
// The index missed a change for want of memory: it no longer says what
// the pool holds, and walks are refused from then on.
bool IndexLost();
void IndexMarkLost();

void IndexAdd(const IndexKey& key);
void IndexRemove(const IndexKey& key);
// The stem's entries: all of them (its drop), or only its dropped
// compounds (its set, which gives them the new default).
void IndexEraseStem(const std::string& stem, bool droppedOnly);
// A compound's drop: while its stem has a default, the pool keeps it as
// dropped (it reads as its name, not as the default).
void IndexNoteDropped(const std::string& derived);

// The pool's calls as the server makes them, on the pool's thread.
constexpr ULONG kPoolFailed = RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF;
ULONG PoolCall(unsigned char code, const char* name, size_t nameLength, const char* value, size_t valueLength);
// A symbolic fetch: its flags, and the value into *value when asked.
ULONG PoolFetch(const char* name, size_t nameLength, std::string* value);
// The name as the pool derives it: false for one it does not take.
bool PoolDerive(const char* name, size_t length, std::string* out, bool* stem);
