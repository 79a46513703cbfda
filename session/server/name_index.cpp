// The session server's index of names, its sliced walk, and the shell's
// get, set and load, all on the pool's thread.
#include "session/policy.h"
#include "session/server/name_index.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "package/frame.h"
#include "package/result_string.h"
#include "platform/os_futex.h"
#include "vars/pool_request.h"
#include "session/wire/protocol.h"
#include "vars/shared_functions.h"

namespace {

using timing::kWalkSliceNanos;

// An entry of the index: the name as the pool derives it, and its kind
// (kEntryStem for a stem's default, which has the name of the compound of
// the empty tail; kEntryDropped for a compound dropped under a default).
// Sorted by name's bytes, then kind: a slice goes on after its cursor,
// however the names changed in between, and a stem's default comes before
// its compounds, which a load then sets or drops after it.
using Key = std::pair<std::string, unsigned char>;
// Made at the first use, never torn down: no initialiser runs at load.
std::set<Key>& Names() {
    static std::set<Key>* names = new std::set<Key>;
    return *names;
}
uint64_t g_generation = 0;
// Entries of kEntryDropped, which are no variables.
uint64_t g_dropped = 0;
// The index missed a change for want of memory: it no longer says what
// the pool holds, and walks are refused from then on.
bool g_lost = false;

// A simple variable the walk lends its tails to: a derived name whose tail
// is not a symbol ("A.x y") is reached as STEM.HELPER. Its own value is
// kept and put back within the same slice.
const char kHelper[] = "ZODERWALKTAIL";
constexpr size_t kHelperLength = sizeof kHelper - 1;

// Free room a load leaves for the interpreter beyond its batch.
constexpr size_t kLoadMargin = 32u << 20;

constexpr ULONG kPoolFailed = RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF;

void Note(const WalkNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result);

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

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

// A symbolic fetch: its flags, and the value into *value when asked.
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
    if ((rc & RXSHV_TRUNC) != 0) {
        MAKERXSTRING(shv.shvvalue, nullptr, 0);  // the pool supplies storage
        shv.shvvaluelen = 0;
        rc = ShrExecute(&shv);
    }
    if ((rc & kPoolFailed) == 0 && shv.shvvalue.strptr != nullptr)
        value->assign(shv.shvvalue.strptr, shv.shvvaluelen);
    else
        value->clear();
    if (shv.shvvalue.strptr != nullptr && shv.shvvalue.strptr != small) RexxFreeMemory(shv.shvvalue.strptr);
    return rc;
}

bool Has(const char* name, size_t nameLength) {
    ULONG rc = PoolFetch(name, nameLength, nullptr);
    return (rc & (kPoolFailed | RXSHV_NEWV)) == 0;
}

// The name as the pool derives it: false for one it does not take.
bool Derive(const char* name, size_t length, std::string* out, bool* stem) {
    RXSTRING n;
    MAKERXSTRING(n, const_cast<char*>(name), static_cast<ULONG>(length));
    if (length == 0 || !ShrPoolTakesName(n)) return false;
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    size_t head = dot == nullptr ? length : static_cast<size_t>(dot - name) + 1;
    out->clear();
    for (size_t i = 0; i < head; ++i) out->push_back(Upper(name[i]));
    *stem = dot != nullptr && head == length;
    std::string part;
    for (size_t at = head; dot != nullptr && at <= length;) {
        const char* next = static_cast<const char*>(std::memchr(name + at, '.', length - at));
        size_t end = next == nullptr ? length : static_cast<size_t>(next - name);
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

// The helper's own value, kept while a slice lends it tails.
struct Helper {
    bool had;
    std::string value;
};

void HelperSave(Helper* h) {
    h->had = (PoolFetch(kHelper, kHelperLength, &h->value) & (kPoolFailed | RXSHV_NEWV)) == 0;
}

void HelperRestore(const Helper& h) {
    if (h.had)
        PoolCall(RXSHV_SYSET, kHelper, kHelperLength, h.value.data(), h.value.size());
    else
        PoolCall(RXSHV_SYDRO, kHelper, kHelperLength, nullptr, 0);
}

// STEM.HELPER for a derived compound name, the helper holding its tail;
// the name itself for a simple one.
void Address(const std::string& derived, std::string* symbol) {
    size_t dot = derived.find('.');
    if (dot == std::string::npos) {
        *symbol = derived;
        return;
    }
    PoolCall(RXSHV_SYSET, kHelper, kHelperLength, derived.data() + dot + 1, derived.size() - dot - 1);
    symbol->assign(derived, 0, dot + 1);
    symbol->append(kHelper, kHelperLength);
}

// Puts the answer's bytes where the caller's result goes.
void Reply(const std::string& bytes, PRXSTRING result) {
    if (bytes.size() <= result->strlength && result->strptr != nullptr) {
        std::memcpy(result->strptr, bytes.data(), bytes.size());
    } else {
        char* p = static_cast<char*>(RexxAllocateMemory(static_cast<ULONG>(bytes.size())));
        if (p == nullptr) {
            result->strlength = 0;
            return;
        }
        std::memcpy(p, bytes.data(), bytes.size());
        result->strptr = p;
    }
    result->strlength = bytes.size();
}

void Add(const Key& key) {
    if (Names().insert(key).second && key.second == kEntryDropped) ++g_dropped;
}

void Remove(const Key& key) {
    if (Names().erase(key) > 0 && key.second == kEntryDropped) --g_dropped;
}

// The stem's entries: all of them (its drop), or only its dropped
// compounds (its set, which gives them the new default).
void EraseStem(const std::string& stem, bool droppedOnly) {
    auto it = Names().lower_bound(Key(stem, 0));
    while (it != Names().end() && it->first.compare(0, stem.size(), stem) == 0) {
        if (droppedOnly && it->second != kEntryDropped) {
            ++it;
            continue;
        }
        if (it->second == kEntryDropped) --g_dropped;
        it = Names().erase(it);
    }
}

// A compound's drop: while its stem has a default, the pool keeps it as
// dropped (it reads as its name, not as the default).
void NoteDropped(const std::string& derived) {
    Remove(Key(derived, kEntryVariable));
    size_t dot = derived.find('.');
    if (dot != std::string::npos && Names().count(Key(derived.substr(0, dot + 1), kEntryStem)) != 0)
        Add(Key(derived, kEntryDropped));
}

// A variable's value: a stem's default fetched by the stem's name, a
// compound through the helper. False when the pool could not give it (out
// of memory): a slice with an empty value in its place would pass for one.
bool Fetch(const Key& key, const Helper& helper, std::string* symbol, std::string* value) {
    if (key.second == kEntryDropped) {
        value->clear();
        return true;
    }
    if (key.first == kHelper && key.second == kEntryVariable) {
        *value = helper.value;
        return true;
    }
    if (key.second == kEntryStem)
        *symbol = key.first;
    else
        Address(key.first, symbol);
    return (PoolFetch(symbol->data(), symbol->size(), value) & kPoolFailed) == 0;
}

// Entries from *it on into out, within the slice's bounds; false when a
// value could not be fetched.
bool Slice(std::set<Key>::const_iterator* it, bool values, const Helper& helper, std::string* out) {
    uint64_t start = os::MonotonicNanos();
    std::string symbol;
    std::string value;
    for (unsigned taken = 0; *it != Names().end(); ++*it, ++taken) {
        if (taken > 0 && taken % 32 == 0 && os::MonotonicNanos() - start >= kWalkSliceNanos) break;
        const std::string& name = (*it)->first;
        if (values && !Fetch(**it, helper, &symbol, &value)) return false;
        size_t size = VarEntrySize(name.size(), value.size(), values);
        if (!WalkSliceTakes(out->size(), taken, size)) break;
        size_t at = out->size();
        out->resize(at + size);
        VarEntryPut(reinterpret_cast<unsigned char*>(&(*out)[at]), (*it)->second, name.data(),
                    static_cast<uint32_t>(name.size()), value.data(), value.size(), values);
    }
    return true;
}

APIRET Walk(ULONG argc, PRXSTRING argv, PRXSTRING result) {
    if (argc != 2 || argv[1].strlength != 1) return RC_BADCALL;
    char mode = argv[1].strptr[0];
    if (mode != kWalkNames && mode != kWalkValues) return RC_BADCALL;
    bool values = mode == kWalkValues;
    // The cursor: the last entry's kind, then its name.
    if (g_lost || (argv[0].strptr != nullptr && argv[0].strlength < 2)) return RC_BADCALL;
    Helper helper{false, std::string()};
    if (values) HelperSave(&helper);
    std::string out;
    bool end = false;
    bool fetched = true;
    try {
        auto it = Names().cbegin();
        if (argv[0].strptr != nullptr)
            it = Names().upper_bound(Key(std::string(argv[0].strptr + 1, argv[0].strlength - 1),
                                         static_cast<unsigned char>(argv[0].strptr[0])));
        out.assign(kWalkSliceHeadSize, '\0');
        fetched = Slice(&it, values, helper, &out);
        end = it == Names().end();
    } catch (...) {  // out of memory: the pool's helper is put back all the same
        if (values) HelperRestore(helper);
        return RC_BADCALL;
    }
    if (values) HelperRestore(helper);
    if (!fetched) return RC_BADCALL;
    WalkSliceHeadPut(reinterpret_cast<unsigned char*>(&out[0]), end, g_generation, WalkCount());
    Reply(out, result);
    return RC_OK;
}

unsigned LoadEntries(const unsigned char* in, size_t n, Helper* helper);

// A batch of entries: checked whole before the first set.
APIRET Load(ULONG argc, PRXSTRING argv, PRXSTRING result) {
    if (argc != 1 || argv[0].strptr == nullptr) return RC_BADCALL;
    const auto* in = reinterpret_cast<const unsigned char*>(argv[0].strptr);
    size_t n = argv[0].strlength;
    VarEntry e;
    size_t count = 0;
    for (size_t at = 0; at < n; ++count) {
        size_t used = VarEntryNext(in + at, n - at, true, &e);
        if (used == 0) return RC_BADCALL;
        at += used;
    }
    ++g_generation;
    // A batch is set only with room for it and a margin for the
    // interpreter's own growth: one that runs out inside the pool ends the
    // session. Refused whole otherwise, and counted so.
    if (!ShrRoomFor(static_cast<ULONG>(kLoadMargin + 2 * n))) {
        Reply(std::to_string(count), result);
        return RC_OK;
    }
    Helper helper;
    HelperSave(&helper);
    unsigned refused = 0;
    try {
        refused = LoadEntries(in, n, &helper);
    } catch (...) {
        HelperRestore(helper);
        throw;
    }
    HelperRestore(helper);
    std::string text = std::to_string(refused);
    Reply(text, result);
    return RC_OK;
}

unsigned LoadEntries(const unsigned char* in, size_t n, Helper* helperp) {
    Helper& helper = *helperp;
    VarEntry e;
    unsigned refused = 0;
    std::string derived;
    std::string symbol;
    for (size_t at = 0; at < n;) {
        at += VarEntryNext(in + at, n - at, true, &e);
        const char* dot = static_cast<const char*>(std::memchr(e.name, '.', e.nameLength));
        size_t head = dot == nullptr ? e.nameLength : static_cast<size_t>(dot - e.name) + 1;
        derived.clear();
        for (size_t i = 0; i < head; ++i) derived.push_back(Upper(e.name[i]));
        derived.append(e.name + head, e.nameLength - head);
        if (e.kind == kEntryVariable && derived == kHelper) {
            helper.had = true;
            helper.value.assign(e.value, e.valueLength);
            Add(Key(derived, e.kind));
            continue;
        }
        // A stem's default by the stem's own name; a compound through the
        // helper, so that its tail is taken as it is.
        if (e.kind == kEntryStem)
            symbol = derived;
        else
            Address(derived, &symbol);
        bool drop = e.kind == kEntryDropped;
        ULONG rc = PoolCall(drop ? RXSHV_SYDRO : RXSHV_SYSET, symbol.data(), symbol.size(), e.value, e.valueLength);
        if ((rc & kPoolFailed) != 0) {
            ++refused;
            continue;
        }
        if (drop) {
            NoteDropped(derived);
            continue;
        }
        if (e.kind == kEntryStem && g_dropped > 0) EraseStem(derived, true);
        Remove(Key(derived, kEntryDropped));
        Add(Key(derived, e.kind));
    }
    return refused;
}

// As ZodErValue, with the flag that the package's answer cannot show.
APIRET Var(ULONG argc, PRXSTRING argv, PRXSTRING result) {
    char* offered = result->strptr;
    size_t room = result->strlength;
    WalkNote note;
    WalkBeforeCall(kRequestValue, argc, argv, &note);
    ULONG setRc = RXSHV_MEMFL;
    APIRET rc = ShrCallHere(kRequestValue, argc, argv, result, &setRc);
    WalkAfterCall(note, kRequestValue, argc, argv, *result);
    if (rc != RC_OK) return rc;
    std::string derived;
    bool stem = false;
    char flag = kVarBadName;
    ULONG poolRc = kPoolFailed;
    if (Derive(argv[0].strptr, argv[0].strlength, &derived, &stem))
        poolRc = PoolFetch(argv[0].strptr, argv[0].strlength, nullptr);
    if ((poolRc & kPoolFailed) == 0) {
        bool has = (poolRc & RXSHV_NEWV) == 0;
        if (argc == 1)
            flag = has ? kVarHasValue : kVarNoValue;
        else if (result->strlength == 0)
            flag = kVarReplaced;
        else
            flag = has && (setRc & kPoolFailed) == 0 ? kVarCreated : kVarRefused;
    }
    std::string out(1, flag);
    out.append(result->strptr != nullptr ? result->strptr : "", result->strlength);
    if (result->strptr != offered && result->strptr != nullptr) RexxFreeMemory(result->strptr);
    MAKERXSTRING(*result, offered, static_cast<ULONG>(room));
    Reply(out, result);
    return RC_OK;
}

}  // namespace

void WalkBeforeCall(unsigned kind, ULONG argc, PRXSTRING argv, WalkNote* note) {
    note->dropping = false;
    if (kind != kRequestDrop || argc != 1 || argv[0].strptr == nullptr) return;
    try {
        note->dropping = Derive(argv[0].strptr, argv[0].strlength, &note->derived, &note->stem);
    } catch (...) {
        g_lost = true;
    }
}

void WalkAfterCall(const WalkNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result) {
    try {
        Note(note, kind, argc, argv, result);
    } catch (...) {
        g_lost = true;
    }
}

APIRET WalkExecute(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING result) {
    try {
        switch (kind) {
        case kRequestWalk:
            return Walk(argc, argv, result);
        case kRequestLoad:
            return Load(argc, argv, result);
        case kRequestVar:
            return Var(argc, argv, result);
        default:
            return RC_BADCALL;
        }
    } catch (...) {
        // Out of memory after the pool was changed: the index may miss it,
        // and the empty answer tells the shell that nothing can be said.
        g_lost = true;
        result->strlength = 0;
        return RC_OK;
    }
}

uint64_t WalkCount() { return Names().size() - g_dropped; }

namespace {

void Note(const WalkNote& note, unsigned kind, ULONG argc, PRXSTRING argv, const RXSTRING& result) {
    if (kind == kRequestDrop) {
        ++g_generation;
        if (!note.dropping) return;
        if (note.stem)
            EraseStem(note.derived, false);
        else
            NoteDropped(note.derived);
        return;
    }
    if (kind != kRequestValue || argc != 2) return;
    ++g_generation;
    if (argv[0].strptr == nullptr) return;
    // Only a set the pool answered with a flag may have made a variable;
    // a stem's set, also of one that had a value, gives its dropped
    // compounds the default (looked at only when there are any).
    bool made = result.strlength != 0;
    if (!made && g_dropped == 0) return;
    std::string derived;
    bool stem = false;
    if (!Derive(argv[0].strptr, argv[0].strlength, &derived, &stem)) return;
    if (!made) {
        if (stem) EraseStem(derived, true);
        return;
    }
    if (Has(argv[0].strptr, argv[0].strlength)) {
        if (stem && g_dropped > 0) EraseStem(derived, true);
        Remove(Key(derived, kEntryDropped));
        Add(Key(derived, stem ? kEntryStem : kEntryVariable));
    }
}

}  // namespace
