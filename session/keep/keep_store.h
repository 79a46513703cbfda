// The store of a durable session: the variables of a session server kept
// in a file, so that a new server starts with them.
//
// The file is a log of our own (docs/design.md, "The session's store",
// says why not SQLite, with figures): a 32-byte header (a mark and the
// version, with its CRC), then records, each with a 24-byte head holding
// its kind, the lengths, a CRC-32C of the head and one of the name and
// value. A turn's records end with a commit record; a restore applies only
// whole turns, so a torn last turn (never answered as done) is left out.
// The log is rewritten with only what is kept by the store's own thread
// when it has grown to twice what it was.
//
// Invariants:
//  - Only one thread records and commits (the session server's loop); the
//    store's own thread compacts and, for --sync second, makes the file
//    durable; it holds the recording thread up only for the last step of a
//    compaction (the tail written since it began, a sync, a rename).
//  - What a commit reported as done is in the file; a turn whose recording
//    or commit failed is cut off the file again, and the store is then
//    read-only: the file keeps what the last good commit left.
//  - One store per file: the file is locked (an open file description's
//    lock) for the store's life.
#pragma once

#include <cstddef>
#include <cstdint>

enum KeepSync {
    kKeepSyncAlways,  // each commit fsynced before it returns
    kKeepSyncSecond,  // the file made durable at most a second after a commit
    kKeepSyncNever,   // the kernel writes when it likes
};
// "always", "second", "never"; false for anything else.
bool KeepSyncParse(const char* text, KeepSync* out);
const char* KeepSyncName(KeepSync sync);

struct KeepOptions {
    KeepSync sync = kKeepSyncAlways;
    // The log is compacted when it is larger than this and twice what it
    // was after the last compaction (tests make it small).
    uint64_t compactBytes = 64ull << 20;
};

struct KeepStore;

// Longest message a store call writes.
constexpr size_t kKeepMessageMax = 512;

// Opens path (made with mode 0600 when missing), checks that no other user
// can read or replace it, locks it, and checks the whole file. nullptr
// with the reason in msg (naming the file and, for a damaged one, the
// place) when any of it fails; then nothing in the file has changed.
KeepStore* KeepOpen(const char* path, const KeepOptions& opt, char* msg, size_t cb);
// Ends the store's thread, closes the file, releases the lock.
void KeepClose(KeepStore* ks);

// One kept variable, or (stem) a stem's default, which is kept beside the
// compound of the empty tail of the same name; value is valid during the
// call only.
typedef bool (*KeepEntryFn)(void* ctx, const char* name, size_t nameLen, const char* value, size_t valueLen,
                            bool dropped, bool stem);
// Gives fn every kept variable in name order, bytes compared as unsigned
// (a stem's default before its compounds, so that setting them in this
// order rebuilds the pool). False, with msg, when fn returned false.
bool KeepRestore(KeepStore* ks, KeepEntryFn fn, void* ctx, char* msg, size_t cb);

// Changes of the current turn; each false means the store is read-only now
// and nothing of this turn will be kept (KeepCommit then fails too).
bool KeepSet(KeepStore* ks, const char* name, size_t nameLen, const char* value, size_t valueLen);
// A stem's default (stem: "S."); the stem's compounds are dropped by a
// KeepDropPrefix first, as the pool drops them.
bool KeepSetStem(KeepStore* ks, const char* stem, size_t stemLen, const char* value, size_t valueLen);
// The compound reads by its name while its stem has a default.
bool KeepMarkDropped(KeepStore* ks, const char* name, size_t nameLen);
// A variable (not a stem's default).
bool KeepDrop(KeepStore* ks, const char* name, size_t nameLen);
// Every name that starts with prefix, a stem's default too (a stem: "S."
// and all its compounds).
bool KeepDropPrefix(KeepStore* ks, const char* prefix, size_t prefixLen);
// Makes the turn's changes kept, as the sync policy says. True when there
// was nothing to commit. False: none of them is in the file, and the store
// is read-only.
bool KeepCommit(KeepStore* ks);

struct KeepInfo {
    const char* path;
    uint64_t bytes;  // the file's length
    KeepSync sync;
    bool readOnly;
    const char* reason;  // why it is read-only ("" when it is not)
};
void KeepInfoGet(KeepStore* ks, KeepInfo* info);
bool KeepReadOnly(const KeepStore* ks);
// "the store FILE is read-only: CAUSE" (empty when it is not).
const char* KeepReadOnlyMessage(const KeepStore* ks);

// Tests: blocks until the store's thread has nothing left to do (no
// compaction asked for, no sync due); how many compactions it has made.
void KeepTestSettle(KeepStore* ks);
unsigned KeepTestCompactions(KeepStore* ks);

// Copies every whole turn that is readable and passes its check, before
// and after any damage, from the file at `from` into a new file at `to`
// (which must not exist), as the variables it leaves; counts the records
// kept and the damaged stretches skipped. False, with msg, when `from`
// cannot be read or `to` cannot be made or written.
bool KeepRecover(const char* from, const char* to, uint64_t* kept, uint64_t* lost, char* msg, size_t cb);

// CRC-32C (Castagnoli) of data, continued from crc (0 to start).
uint32_t KeepCrc(uint32_t crc, const void* data, size_t n);
