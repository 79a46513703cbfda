// The session server's index of names, kept on the pool's thread.
#include "session/server/name_index.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "call/call.h"
#include "call/result_string.h"
#include "platform/os_futex.h"
#include "session/server/keeping.h"
#include "session/wire/shell_request.h"
#include "vars/pool_request.h"
#include "vars/shared_functions.h"

namespace {

// Made at the first use, never torn down: no initialiser runs at load.
std::set<IndexKey>& Names() {
    static std::set<IndexKey>* names = new std::set<IndexKey>;
    return *names;
}
uint64_t g_generation = 0;
// Entries of kEntryDropped, which are no variables.
uint64_t g_dropped = 0;
uint64_t g_high = 0;  // the most entries since the last IndexFallenReset
// Set when an exception cut an index update short or through IndexMarkLost; no code here clears it
// again.
bool g_lost = false;

void Note(const IndexNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result, ULONG setRc);

// A value longer than the one-byte buffer PoolCall lends still counts as present: truncation is
// not among the flags tested, only failure and RXSHV_NEWV are.
bool Has(const char* name, size_t nameLength) {
    ULONG rc = PoolFetch(name, nameLength, nullptr);
    return (rc & (kPoolFailed | RXSHV_NEWV)) == 0;
}

}  // namespace

// One pool request with its flags returned. With a null value the block gets a one-byte buffer
// rather than a null pointer, which would make the pool allocate storage that someone has to free;
// so a fetch made this way tells by its flags alone.
ULONG PoolCall(unsigned char code, const char* name, size_t nameLength, const char* value, size_t valueLength) {
    SHVBLOCK shv;
    std::memset(&shv, 0, sizeof shv);
    shv.shvcode = code;
    MAKERXSTRING(shv.shvname, const_cast<char*>(name), static_cast<ULONG>(nameLength));
    char none[1];
    if (value != nullptr) {
        MAKERXSTRING(shv.shvvalue, const_cast<char*>(value), static_cast<ULONG>(valueLength));
    } else {
        MAKERXSTRING(shv.shvvalue, none, sizeof none);
        shv.shvvaluelen = sizeof none;
    }
    return ShrExecute(&shv);
}

// Tries a stack buffer first, so short values cost one pool call and no pool storage. A failed
// fetch leaves *value empty; RXSHV_NEWV is no failure here, and *value then holds what the pool
// gave for the unset name.
ULONG PoolFetch(const char* name, size_t nameLength, std::string* value) {
    if (value == nullptr) return PoolCall(RXSHV_SYFET, name, nameLength, nullptr, 0);
    SHVBLOCK shv;
    std::memset(&shv, 0, sizeof shv);
    shv.shvcode = RXSHV_SYFET;
    MAKERXSTRING(shv.shvname, const_cast<char*>(name), static_cast<ULONG>(nameLength));
    char small[kResultBufferSize];
    MAKERXSTRING(shv.shvvalue, small, sizeof small);
    shv.shvvaluelen = sizeof small;
    ULONG rc = ShrExecute(&shv);
    // A 300-byte value does not fit the 256 bytes, so the same block is executed again with a null
    // pointer and length.
    if ((rc & RXSHV_TRUNC) != 0) {
        MAKERXSTRING(shv.shvvalue, nullptr, 0);  // the pool supplies storage
        shv.shvvaluelen = 0;
        rc = ShrExecute(&shv);
    }
    if ((rc & kPoolFailed) == 0 && shv.shvvalue.strptr != nullptr)
        value->assign(shv.shvvalue.strptr, shv.shvvaluelen);
    else
        value->clear();
    // Only the second call can have replaced the stack buffer with pool storage, hence the
    // comparison with small.
    if (shv.shvvalue.strptr != nullptr && shv.shvvalue.strptr != small) RexxFreeMemory(shv.shvvalue.strptr);
    return rc;
}

bool PoolDerive(const char* name, size_t length, std::string* out, bool* stem) {
    RXSTRING n;
    MAKERXSTRING(n, const_cast<char*>(name), static_cast<ULONG>(length));
    if (length == 0 || !ShrPoolTakesName(n)) return false;
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    size_t head = dot == nullptr ? length : static_cast<size_t>(dot - name) + 1;
    out->clear();
    for (size_t i = 0; i < head; ++i) out->push_back(RexxUpper(name[i]));
    *stem = dot != nullptr && head == length;
    std::string part;
    // The bound includes length so that a name ending in a dot still gets its last, empty piece;
    // memchr then searches zero bytes and the loop ends.
    for (size_t at = head; dot != nullptr && at <= length;) {
        const char* next = static_cast<const char*>(std::memchr(name + at, '.', length - at));
        size_t end = next == nullptr ? length : static_cast<size_t>(next - name);
        // An empty piece is not fetched but its dot is kept, so "a..i" keeps both dots.
        if (end > at) {
            if ((PoolFetch(name + at, end - at, &part) & kPoolFailed) != 0) return false;
            out->append(part);
        }
        if (next == nullptr) break;
        out->push_back('.');
        at = end + 1;
    }
    return true;
}

void IndexAdd(const IndexKey& key) {
    // The dropped count moves only when the set really grew; a repeated key would otherwise make
    // IndexCount too small.
    if (Names().insert(key).second && key.second == kEntryDropped) ++g_dropped;
    if (Names().size() > g_high) g_high = Names().size();
}

void IndexRemove(const IndexKey& key) {
    if (Names().erase(key) > 0 && key.second == kEntryDropped) --g_dropped;
}

void IndexEraseStem(const std::string& stem, bool droppedOnly) {
    // Kind 0 sorts first among equal names, so the range starts at the stem's own entry. The stem
    // carries its dot: "A." takes in A.1 but not AB.
    auto it = Names().lower_bound(IndexKey(stem, 0));
    while (it != Names().end() && it->first.compare(0, stem.size(), stem) == 0) {
        if (droppedOnly && it->second != kEntryDropped) {
            ++it;
            continue;
        }
        if (it->second == kEntryDropped) --g_dropped;
        it = Names().erase(it);
    }
}

// With A. in the index as a stem's default, dropping A.3 swaps its variable entry for a dropped
// one; without that default, or for a name with no dot, the entry just goes.
void IndexNoteDropped(const std::string& derived) {
    IndexRemove(IndexKey(derived, kEntryVariable));
    size_t dot = derived.find('.');
    if (dot != std::string::npos && Names().count(IndexKey(derived.substr(0, dot + 1), kEntryStem)) != 0)
        IndexAdd(IndexKey(derived, kEntryDropped));
}

const std::set<IndexKey>& IndexNames() { return Names(); }
uint64_t IndexCount() { return Names().size() - g_dropped; }
bool IndexHasDropped() { return g_dropped > 0; }
uint64_t IndexGeneration() { return g_generation; }
void IndexChanged() { ++g_generation; }
// Cannot wrap below zero: IndexAdd is the one place that inserts, and it raises g_high with the
// size.
uint64_t IndexFallen() { return g_high - Names().size(); }
void IndexFallenReset() { g_high = Names().size(); }
bool IndexLost() { return g_lost; }
void IndexMarkLost() { g_lost = true; }

// Must run before the pool applies the change, because KeepingBefore reads the old value or the
// stem's old entries from it. Without a store only drops are derived here; sets are left to Note.
void IndexBeforeCall(unsigned kind, ULONG argc, PRXSTRING argv, IndexNote* note) {
    note->dropping = false;
    note->setting = false;
    note->stem = false;
    bool set = kind == kRequestValue && argc == 2 && KeepingOn();
    if (!(kind == kRequestDrop && argc == 1) && !set) return;
    if (argv[0].strptr == nullptr) return;
    try {
        bool derived = PoolDerive(argv[0].strptr, argv[0].strlength, &note->derived, &note->stem);
        (set ? note->setting : note->dropping) = derived;
        // The caller's own spelling goes along so that a single variable's old value takes one
        // fetch.
        if (derived) KeepingBefore(note->derived, note->stem, argv[0].strptr, argv[0].strlength);
    } catch (...) {
        // The flags may still be false here, so the later step would miss the change; the index
        // has to be given up.
        g_lost = true;
    }
}

void IndexAfterCall(const IndexNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result,
                    ULONG setRc) {
    try {
        Note(note, kind, argc, argv, result, setRc);
    } catch (...) {
        g_lost = true;
    }
}

namespace {

void Note(const IndexNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result, ULONG setRc) {
    if (kind == kRequestDrop) {
        // Counted even when the name was refused, which at worst makes a walk see a change that
        // did not happen.
        ++g_generation;
        if (!note.dropping) return;
        if (note.stem)
            IndexEraseStem(note.derived, false);
        else
            IndexNoteDropped(note.derived);
        // Asks the index after it was updated above: A.3 dropped under a default is recorded as
        // dropped, otherwise its record is simply removed.
        KeepingDrop(note.derived, note.stem, !note.stem && Names().count(IndexKey(note.derived, kEntryDropped)) != 0);
        return;
    }
    if (kind != kRequestValue || argc != 2) return;
    ++g_generation;
    if (argv[0].strptr == nullptr) return;
    // Stands before the early returns below, since overwriting an existing variable leaves the
    // index alone but must still reach the store.
    if (note.setting && (setRc & kPoolFailed) == 0)
        KeepingSet(note.derived, note.stem, argv[1].strptr != nullptr ? argv[1].strptr : "", argv[1].strlength);
    // Only a set the pool answered with a flag may have made a variable;
    // a stem's set, also of one that had a value, gives its dropped
    // compounds the default (looked at only when there are any).
    bool made = result.strlength != 0;
    if (!made && g_dropped == 0) return;
    std::string derived = note.derived;
    bool stem = note.stem;
    // Without a store IndexBeforeCall derived nothing for a set, so the name is worked out now,
    // and only for sets that may touch the index.
    if (!note.setting && !PoolDerive(argv[0].strptr, argv[0].strlength, &derived, &stem)) return;
    if (!made) {
        if (stem) IndexEraseStem(derived, true);
        return;
    }
    // A non-empty result can also mean the set failed, so only a name that now has a value is
    // entered. Setting a dropped A.3 removes its dropped entry and adds a variable one, and
    // IndexCount rises by one.
    if (Has(argv[0].strptr, argv[0].strlength)) {
        if (stem && g_dropped > 0) IndexEraseStem(derived, true);
        IndexRemove(IndexKey(derived, kEntryDropped));
        IndexAdd(IndexKey(derived, stem ? kEntryStem : kEntryVariable));
    }
}

}  // namespace
