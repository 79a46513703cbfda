// A session server's use of its store (session/keep): the pool's changes
// recorded where the name index learns them, a turn's answers to changes
// held until the turn is committed, the session read-only after a commit
// fails.
//
// Invariants:
//  - Only the pool's thread (the loop) records, commits and restores.
//  - Without a store nothing here does anything: each call returns at once.
//  - While the turn holds changes not yet committed, every answer is held
//    (a fetch may have seen one of them) and sent after the commit; when it
//    fails, the held answers to changes say failed, and the pool is put back
//    to what the store kept for the names the turn changed.
#pragma once

#include <cstddef>
#include <string>

struct KeepStore;

// The store to use (before the server starts), nullptr for none.
void KeepingUse(KeepStore* ks);
bool KeepingOn();
// Sets the pool from the store, through load's path; before the first
// request. False with msg when the pool refused a variable.
bool KeepingRestore(char* msg, size_t cb);
// Why a restore failed ("" when it did not).
const char* KeepingRestoreFailure();

// Before the pool changes a derived name (a stem: all its names): what it
// held, for a commit that fails. name: the caller's own for it, which a
// variable's value is fetched by (null: by the derived name).
void KeepingBefore(const std::string& derived, bool stem, const char* name = nullptr, size_t nameLength = 0);
// After the pool applied a change of a derived name (name_index.h).
void KeepingSet(const std::string& derived, bool stem, const char* value, size_t valueLength);
// A drop: a stem's (all its names), or a variable's; dropped: the pool
// keeps it as dropped under its stem's default.
void KeepingDrop(const std::string& derived, bool stem, bool dropped);

// Whether the turn holds changes not yet committed.
bool KeepingDirty();
// Read-only: the message for every later change, else nullptr.
const char* KeepingReadOnly();
// Makes the turn's changes kept; false when the commit failed (then the
// session is read-only and the pool put back).
bool KeepingCommit();
// "file SIZE bytes, sync POLICY[, read-only: CAUSE]" for status.
void KeepingStatus(char* out, size_t cb);
