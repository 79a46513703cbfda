#include "session/server/shell_requests.h"

#include <cstring>
#include <set>
#include <string>

#include "call/call.h"
#include "call/result_string.h"
#include "platform/os_futex.h"
#include "session/policy.h"
#include "session/server/keeping.h"
#include "session/server/name_index.h"
#include "session/wire/shell_request.h"
#include "vars/pool_request.h"
#include "vars/shared_functions.h"

namespace {

using timing::kWalkSliceNanos;

// A simple variable the walk lends its tails to: a derived name whose tail
// is not a symbol ("A.x y") is reached as STEM.HELPER. Its own value is
// kept and put back within the same slice.
const char kHelper[] = "ZODERWALKTAIL";
constexpr size_t kHelperLength = sizeof kHelper - 1;

// Free room a load leaves for the interpreter beyond its batch.
constexpr size_t kLoadMargin = 32u << 20;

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

// A variable's value: a stem's default fetched by the stem's name, a
// compound through the helper. False when the pool could not give it (out
// of memory): a slice with an empty value in its place would pass for one.
bool Fetch(const IndexKey& key, const Helper& helper, std::string* symbol, std::string* value) {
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
bool Slice(std::set<IndexKey>::const_iterator* it, bool values, const Helper& helper, std::string* out) {
    uint64_t start = os::MonotonicNanos();
    std::string symbol;
    std::string value;
    for (unsigned taken = 0; *it != IndexNames().end(); ++*it, ++taken) {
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

APIRET ShellWalk(ULONG argc, PRXSTRING argv, PRXSTRING result) {
    if (argc != 2 || argv[1].strlength != 1) return RC_BADCALL;
    char mode = argv[1].strptr[0];
    if (mode != kWalkNames && mode != kWalkValues) return RC_BADCALL;
    bool values = mode == kWalkValues;
    // The cursor: the last entry's kind, then its name.
    if (IndexLost() || (argv[0].strptr != nullptr && argv[0].strlength < 2)) return RC_BADCALL;
    Helper helper{false, std::string()};
    if (values) HelperSave(&helper);
    std::string out;
    bool end = false;
    bool fetched = true;
    try {
        auto it = IndexNames().cbegin();
        if (argv[0].strptr != nullptr)
            it = IndexNames().upper_bound(IndexKey(std::string(argv[0].strptr + 1, argv[0].strlength - 1),
                                         static_cast<unsigned char>(argv[0].strptr[0])));
        out.assign(kWalkSliceHeadSize, '\0');
        fetched = Slice(&it, values, helper, &out);
        end = it == IndexNames().end();
    } catch (...) {  // out of memory: the pool's helper is put back all the same
        if (values) HelperRestore(helper);
        return RC_BADCALL;
    }
    if (values) HelperRestore(helper);
    if (!fetched) return RC_BADCALL;
    WalkSliceHeadPut(reinterpret_cast<unsigned char*>(&out[0]), end, IndexGeneration(), IndexCount());
    Reply(out, result);
    return RC_OK;
}

unsigned LoadEntries(const unsigned char* in, size_t n, Helper* helper);

// A batch of entries: checked whole before the first set.
APIRET ShellLoad(ULONG argc, PRXSTRING argv, PRXSTRING result) {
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
    IndexChanged();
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

// One entry, its name derived; false when the pool refused it.
bool ApplyEntry(unsigned char kind, const std::string& derived, const char* value, size_t valueLength,
                Helper* helperp) {
    Helper& helper = *helperp;
    KeepingBefore(derived, kind == kEntryStem);
    if (kind == kEntryVariable && derived == kHelper) {
        helper.had = true;
        helper.value.assign(value, valueLength);
        IndexAdd(IndexKey(derived, kind));
        KeepingSet(derived, false, value, valueLength);
        return true;
    }
    // A stem's default by the stem's own name; a compound through the
    // helper, so that its tail is taken as it is.
    std::string symbol;
    if (kind == kEntryStem)
        symbol = derived;
    else
        Address(derived, &symbol);
    bool drop = kind == kEntryDropped;
    ULONG rc = PoolCall(drop ? RXSHV_SYDRO : RXSHV_SYSET, symbol.data(), symbol.size(), value, valueLength);
    if ((rc & kPoolFailed) != 0) return false;
    if (drop) {
        IndexNoteDropped(derived);
        KeepingDrop(derived, false, IndexNames().count(IndexKey(derived, kEntryDropped)) != 0);
        return true;
    }
    if (kind == kEntryStem && IndexHasDropped()) IndexEraseStem(derived, true);
    IndexRemove(IndexKey(derived, kEntryDropped));
    IndexAdd(IndexKey(derived, kind));
    KeepingSet(derived, kind == kEntryStem, value, valueLength);
    return true;
}

unsigned LoadEntries(const unsigned char* in, size_t n, Helper* helper) {
    VarEntry e;
    unsigned refused = 0;
    std::string derived;
    for (size_t at = 0; at < n;) {
        at += VarEntryNext(in + at, n - at, true, &e);
        const char* dot = static_cast<const char*>(std::memchr(e.name, '.', e.nameLength));
        size_t head = dot == nullptr ? e.nameLength : static_cast<size_t>(dot - e.name) + 1;
        derived.clear();
        for (size_t i = 0; i < head; ++i) derived.push_back(RexxUpper(e.name[i]));
        derived.append(e.name + head, e.nameLength - head);
        if (!ApplyEntry(e.kind, derived, e.value, e.valueLength, helper)) ++refused;
    }
    return refused;
}

// As ZodErValue, with the flag that the package's answer cannot show.
APIRET ShellVar(ULONG argc, PRXSTRING argv, PRXSTRING result) {
    char* offered = result->strptr;
    size_t room = result->strlength;
    IndexNote note;
    IndexBeforeCall(kRequestValue, argc, argv, &note);
    ULONG setRc = RXSHV_MEMFL;
    APIRET rc = ShrCallHere(kRequestValue, argc, argv, result, &setRc);
    IndexAfterCall(note, kRequestValue, argc, argv, *result, setRc);
    if (rc != RC_OK) return rc;
    std::string derived;
    bool stem = false;
    char flag = kVarBadName;
    ULONG poolRc = kPoolFailed;
    if (PoolDerive(argv[0].strptr, argv[0].strlength, &derived, &stem))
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

APIRET ShellExecute(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING result) {
    try {
        switch (kind) {
        case kRequestWalk:
            return ShellWalk(argc, argv, result);
        case kRequestLoad:
            return ShellLoad(argc, argv, result);
        case kRequestVar:
            return ShellVar(argc, argv, result);
        default:
            return RC_BADCALL;
        }
    } catch (...) {
        // Out of memory after the pool was changed: the index may miss it,
        // and the empty answer tells the shell that nothing can be said.
        IndexMarkLost();
        result->strlength = 0;
        return RC_OK;
    }
}

bool ShellApply(const ShellEntry& e) {
    Helper helper;
    HelperSave(&helper);
    bool ok = false;
    try {
        ok = ApplyEntry(e.kind, e.name, e.value.data(), e.value.size(), &helper);
    } catch (...) {
        IndexMarkLost();
    }
    HelperRestore(helper);
    return ok;
}

void ShellSnapshot(const std::string& derived, bool stem, std::vector<ShellEntry>* out) {
    Helper helper;
    HelperSave(&helper);
    std::string symbol;
    ShellEntry e;
    try {
        for (auto it = IndexNames().lower_bound(IndexKey(derived, 0));
             it != IndexNames().end() && (stem ? it->first.compare(0, derived.size(), derived) == 0 : it->first == derived);
             ++it) {
            e.kind = it->second;
            e.name = it->first;
            if (!Fetch(*it, helper, &symbol, &e.value)) continue;
            out->push_back(e);
        }
    } catch (...) {
        HelperRestore(helper);
        throw;
    }
    HelperRestore(helper);
}

void ShellPutBack(const std::string& derived, bool stem, const std::vector<ShellEntry>& entries) {
    Helper helper;
    HelperSave(&helper);
    try {
        if (stem) {
            PoolCall(RXSHV_SYDRO, derived.data(), derived.size(), nullptr, 0);
            IndexEraseStem(derived, false);
        } else if (derived != kHelper) {
            std::string symbol;
            Address(derived, &symbol);
            PoolCall(RXSHV_SYDRO, symbol.data(), symbol.size(), nullptr, 0);
            IndexNoteDropped(derived);
        } else {
            helper.had = false;
            IndexRemove(IndexKey(derived, kEntryVariable));
        }
        for (const ShellEntry& e : entries) ApplyEntry(e.kind, e.name, e.value.data(), e.value.size(), &helper);
    } catch (...) {
        IndexMarkLost();
    }
    HelperRestore(helper);
}
