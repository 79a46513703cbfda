// The store of a durable session: the variables of a session server kept
// in a file, so that a new server starts with them.
//
// The file is an SQLite database in WAL mode (see docs/design.md, "The
// session's store"). Each variable is one row: its name as the pool derives
// it, whether it is a value or a dropped compound (read by its name while
// its stem has a default), and its value, in parts of at most the chunk
// size (SQLite holds at most 1e9 bytes in one value, the pool up to
// kPoolMaxLength), with a CRC-32C of it all.
//
// Invariants:
//  - Only one thread records and commits (the session server's loop); the
//    store's own thread only checkpoints and, for --sync second, makes the
//    WAL durable; it never holds the recording thread up.
//  - What a commit reported as done is in the file; a turn whose recording
//    or commit failed is rolled back as a whole, and the store is then
//    read-only: the file keeps what the last good commit left.
//  - One store per file: the file is locked (flock) for the store's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum KeepSync {
    kKeepSyncAlways,  // each commit fsynced before it returns
    kKeepSyncSecond,  // the WAL made durable at most a second after a commit
    kKeepSyncNever,   // the kernel writes when it likes
};
// "always", "second", "never"; false for anything else.
bool KeepSyncParse(const char* text, KeepSync* out);
const char* KeepSyncName(KeepSync sync);

struct KeepOptions {
    KeepSync sync = kKeepSyncAlways;
    // Longest part of a value in one row (tests make it small).
    uint64_t chunk = kDefaultChunk;
    // WAL pages after which the store's thread checkpoints.
    unsigned checkpointPages = 1000;
    static constexpr uint64_t kDefaultChunk = 256ull << 20;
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

// One kept variable; value is valid during the call only.
typedef bool (*KeepEntryFn)(void* ctx, const char* name, size_t nameLen, const char* value, size_t valueLen,
                            bool dropped);
// Gives fn every kept variable in name order (a stem's default before its
// compounds). False, with msg, when a row fails its check or fn returned
// false.
bool KeepRestore(KeepStore* ks, KeepEntryFn fn, void* ctx, char* msg, size_t cb);

// Changes of the current turn; each false means the store is read-only now
// and nothing of this turn will be kept (KeepCommit then fails too).
bool KeepSet(KeepStore* ks, const char* name, size_t nameLen, const char* value, size_t valueLen);
// The compound reads by its name while its stem has a default.
bool KeepMarkDropped(KeepStore* ks, const char* name, size_t nameLen);
bool KeepDrop(KeepStore* ks, const char* name, size_t nameLen);
// Every name that starts with prefix (a stem: "S." and all its compounds).
bool KeepDropPrefix(KeepStore* ks, const char* prefix, size_t prefixLen);
// Makes the turn's changes kept, as the sync policy says. True when there
// was nothing to commit. False: none of them is in the file, and the store
// is read-only.
bool KeepCommit(KeepStore* ks);

// The committed state of one name (for undoing a failed turn): found, and
// then its value or that it is marked dropped.
bool KeepLookup(KeepStore* ks, const char* name, size_t nameLen, std::string* value, bool* found, bool* dropped);

struct KeepInfo {
    const char* path;
    uint64_t bytes;  // the file and its WAL
    KeepSync sync;
    bool readOnly;
    const char* reason;  // why it is read-only ("" when it is not)
};
void KeepInfoGet(KeepStore* ks, KeepInfo* info);
bool KeepReadOnly(const KeepStore* ks);
// "the store FILE is read-only: CAUSE" (empty when it is not).
const char* KeepReadOnlyMessage(const KeepStore* ks);

// Tests: blocks until the store's thread has nothing left to do (no
// checkpoint asked for, no sync due).
void KeepTestSettle(KeepStore* ks);

// Copies what is readable and passes its check from the file at `from`
// into a new file at `to` (which must not exist); counts what was kept and
// what was lost. False, with msg, when `to` cannot be made or written.
bool KeepRecover(const char* from, const char* to, uint64_t* kept, uint64_t* lost, char* msg, size_t cb);

// CRC-32C (Castagnoli) of data, continued from crc (0 to start).
uint32_t KeepCrc(uint32_t crc, const void* data, size_t n);
