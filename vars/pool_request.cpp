#include "vars/pool_request.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// What Regina 3.6's pool does with compound names (measured by requests from
// a program, its own variables beside them):
// - A symbolic request (SYSET, SYFET, SYDRO) resolves the tail in the
//   interpreter's room for tails: 256 bytes until the interpreter has
//   resolved a longer tail itself (in any program of the process), then that
//   long. The dots always go in, a component's value only if it still fits,
//   so S.I.J with I and J of 200 characters may be the variable S.<I>., and
//   a component over 256 may leave an empty one. A symbolic fetch of an
//   unset name whose tail resolves to more than that room (cut or not: 600
//   dots will do) writes past it, and a later request (a drop of the stem)
//   then ends the process with SIGSEGV. Up to 256 resolved characters
//   (components and dots) every byte is kept, whatever came before, and the
//   name as written may be of any length; its dots go into a fixed 32 KiB
//   buffer (the 2048 guard in shared_functions.cpp).
// - A direct request (SET, FETCH, DROPV) takes a name of any length (1 MB
//   tried; the pool holds names of up to kPoolMaxLength), stem in capitals, that does not start with a dot and whose tail
//   holds only symbol characters (A-Z a-z 0-9 . ! ? _ @ # $); any other name
//   is a bad one.
// So a compound whose resolved tail is longer than 256 goes direct under the
// name derived here, and none reaches a symbolic request; if the direct
// interface does not take that name, no request of the pool holds it, and it
// is answered as a bad name (set "ERROR:", fetch "", drop nothing).
constexpr size_t kPoolSymbolicTailMax = 256;

std::atomic<unsigned> g_failRoom{0};
std::atomic<unsigned> g_passRoom{0};
std::atomic<bool> g_skipRoom{false};
std::atomic<ULONG> g_roomAsked{0};

constexpr ULONG kPoolFailed = RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF;

// A stem set: Regina copies the value into every tail the stem holds, with
// a value or dropped, besides the stem's own (1,000 tails of a stem cost a
// set of 1 MiB a GiB). The pool tells no count, so each stem's is kept here
// (server thread only): a compound set that made a variable (NEWV) may have
// made a tail; a drop of an unset tail makes one under a stem with a value
// (to hold the drop), none under another; a drop of the stem frees them
// all. A dropped tail set again counts again: the count may be high, never
// low. Each copy costs the value and the string's own records.
struct StemTails {
    uint64_t tails;
    bool hasValue;
};
constexpr ULONG kCopyRecordBytes = 64;
// Made at the first use, never torn down: no initialiser runs at load. A
// pointer only, so that a forked child can leave the parent's behind.
std::unordered_map<std::string, StemTails>* g_stems = nullptr;
// A count could not be kept for want of memory: stem sets are refused from
// then on, as their cost is no longer known.
bool g_stemsLost = false;
std::atomic<bool> g_failRecord{false};

// The bytes the pool takes in a symbol, symbolic or direct.
bool IsSymbolChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '!' || c == '?' || c == '_' || c == '@' || c == '#' || c == '$';
}

bool AllSymbolChars(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!IsSymbolChar(p[i])) return false;
    return true;
}

std::string StemKey(const char* name, size_t stemLen) {
    std::string key(name, stemLen);
    for (char& c : key) c = RexxUpper(c);
    return key;
}

// The stem's record, made if `make`; null when there is none (or no room).
StemTails* Stem(const char* name, size_t stemLen, bool make) {
    try {
        if (g_stems == nullptr) {
            if (!make) return nullptr;
            g_stems = new std::unordered_map<std::string, StemTails>;
        }
        std::string key = StemKey(name, stemLen);
        auto it = g_stems->find(key);
        if (it != g_stems->end()) return &it->second;
        if (!make) return nullptr;
        if (g_failRecord.exchange(false)) throw std::bad_alloc();
        return &g_stems->emplace(std::move(key), StemTails{0, false}).first->second;
    } catch (...) {  // no room for the record
        g_stemsLost = true;
        return nullptr;
    }
}

// After a compound request of the stem name[0, stemLen) answered rc.
void NoteTail(const char* name, size_t stemLen, unsigned char code, ULONG rc) {
    if ((rc & kPoolFailed) != 0 || (rc & RXSHV_NEWV) == 0) return;
    if (code == RXSHV_SYSET) {
        StemTails* s = Stem(name, stemLen, true);
        if (s != nullptr) ++s->tails;
    } else if (code == RXSHV_SYDRO) {
        StemTails* s = Stem(name, stemLen, false);
        if (s != nullptr && s->hasValue) ++s->tails;
    }
}

// After a request of the stem itself answered rc.
void NoteStem(const char* name, size_t stemLen, unsigned char code, ULONG rc) {
    if ((rc & kPoolFailed) != 0) return;
    if (code == RXSHV_SYSET) {
        StemTails* s = Stem(name, stemLen, true);
        if (s != nullptr) s->hasValue = true;
    } else if (code == RXSHV_SYDRO && g_stems != nullptr) {
        try {
            g_stems->erase(StemKey(name, stemLen));
        } catch (...) {
            g_stemsLost = true;
        }
    }
}

// The bytes a set takes: for a stem, a copy of the value for each of its
// tails and its own; as much as never fits when the count was lost.
ULONG SetCost(const SHVBLOCK& shv, bool stem) {
    ULONG name = shv.shvname.strlength;
    ULONG value = shv.shvvalue.strlength;
    if (!stem) return name + value;
    if (g_stemsLost) return ~ULONG{0};
    const StemTails* s = Stem(shv.shvname.strptr, name, false);
    uint64_t copies = (s != nullptr ? s->tails : 0) + 1;
    uint64_t each = static_cast<uint64_t>(value) + kCopyRecordBytes;
    if (each > (~uint64_t{0} - name) / copies) return ~ULONG{0};
    return static_cast<ULONG>(name + each * copies);
}

// One symbolic fetch of a simple name into buf (cb bytes); the pool's flags,
// the length in *plen.
ULONG FetchSimple(const char* name, size_t cbName, char* buf, size_t cb, ULONG* plen) {
    SHVBLOCK shv;
    std::memset(&shv, 0, sizeof shv);
    MAKERXSTRING(shv.shvname, const_cast<char*>(name), cbName);
    MAKERXSTRING(shv.shvvalue, buf, cb);
    shv.shvvaluelen = static_cast<ULONG>(cb);
    shv.shvcode = RXSHV_SYFET;
    ULONG rc = RxiVariablePool(&shv);
    *plen = shv.shvvaluelen;
    return rc;
}

// The end of the tail component that starts at `at`.
size_t ComponentEnd(const char* tail, size_t cb, size_t at) {
    const void* dot = std::memchr(tail + at, '.', cb - at);
    return dot ? static_cast<size_t>(static_cast<const char*>(dot) - tail) : cb;
}

// Whether the tail resolves to more than the symbolic room: *plong, or the
// pool's failure. Every component is looked up, as the pool does (one that
// starts with a digit too: a host may have set such a name). One small fetch
// per component, nothing else.
ULONG TailIsLong(const char* tail, size_t cb, bool* plong) {
    char probe[kPoolSymbolicTailMax + 1];
    size_t total = 0;
    *plong = false;
    for (size_t at = 0; at <= cb;) {
        size_t end = ComponentEnd(tail, cb, at);
        if (at != 0) ++total;  // the dot
        if (end > at) {
            ULONG len;
            ULONG rc = FetchSimple(tail + at, end - at, probe, sizeof probe, &len);
            if ((rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) != 0) return rc;
            // TRUNC: not shorter than the probe, so over the room.
            total += (rc & RXSHV_TRUNC) != 0 ? sizeof probe : len;
        }
        if (total > kPoolSymbolicTailMax) {
            *plong = true;
            return RXSHV_OK;
        }
        at = end + 1;
    }
    return RXSHV_OK;
}

// Appends to a growing buffer; false when no room.
struct Buffer {
    char* p = nullptr;
    size_t len = 0, cap = 0;
    bool Append(const char* s, size_t n) {
        if (len + n > cap) {
            size_t want = (len + n) * 2 + 64;
            char* q = static_cast<char*>(std::realloc(p, want));
            if (q == nullptr) return false;
            p = q;
            cap = want;
        }
        if (n != 0) std::memcpy(p + len, s, n);
        len += n;
        return true;
    }
    bool AppendUpper(const char* s, size_t n) {
        size_t start = len;
        if (!Append(s, n)) return false;
        for (size_t i = start; i < len; ++i) p[i] = RexxUpper(p[i]);
        return true;
    }
};

// The derived name of a compound symbol as the pool would form it: the stem
// in capitals, each component replaced by its value (its name in capitals
// when unset). RXSHV_OK, the pool's failure, or RXSHV_MEMFL.
ULONG DeriveName(const RXSTRING& name, size_t stemLen, Buffer* out) {
    if (!out->AppendUpper(name.strptr, stemLen)) return RXSHV_MEMFL;
    const char* tail = name.strptr + stemLen;
    size_t cb = name.strlength - stemLen;
    for (size_t at = 0; at <= cb;) {
        size_t end = ComponentEnd(tail, cb, at);
        if (at != 0 && !out->Append(".", 1)) return RXSHV_MEMFL;
        if (end > at) {
            SHVBLOCK shv;
            std::memset(&shv, 0, sizeof shv);
            MAKERXSTRING(shv.shvname, const_cast<char*>(tail + at), end - at);
            MAKERXSTRING(shv.shvvalue, nullptr, 0);  // the pool supplies storage
            shv.shvcode = RXSHV_SYFET;
            ULONG rc = RxiVariablePool(&shv);
            bool ok = (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) == 0 && shv.shvvalue.strptr != nullptr;
            if (ok) ok = out->Append(shv.shvvalue.strptr, shv.shvvaluelen);
            if (shv.shvvalue.strptr != nullptr) RexxFreeMemory(shv.shvvalue.strptr);
            if ((rc & (RXSHV_BADN | RXSHV_BADF)) != 0) return rc;
            if (!ok) return RXSHV_MEMFL;
        }
        at = end + 1;
    }
    return RXSHV_OK;
}

// A request answered as the pool answers a bad name, the pool untouched.
ULONG Refuse(PSHVBLOCK pshv) {
    if (pshv->shvcode == RXSHV_SYFET) {
        MAKERXSTRING(pshv->shvvalue, nullptr, 0);
        pshv->shvvaluelen = 0;
    }
    return RXSHV_BADN;
}

// A lookup of a component failed: no room (a set "ERROR:", a fetch 40),
// or anything else as a bad name, never a value from a half-resolved name.
ULONG Failed(PSHVBLOCK pshv, ULONG rc) { return (rc & RXSHV_MEMFL) != 0 ? RXSHV_MEMFL : Refuse(pshv); }

// The request through the direct interface under the derived name; the
// block comes back as a symbolic request's would.
ULONG ExecuteDerived(PSHVBLOCK pshv, size_t stemLen) {
    Buffer derived;
    ULONG rc = DeriveName(pshv->shvname, stemLen, &derived);
    if (rc == RXSHV_OK && (derived.p[0] == '.' || derived.len > kPoolMaxLength ||
                           !AllSymbolChars(derived.p + stemLen, derived.len - stemLen)))
        rc = RXSHV_BADN;
    // The derived name may be far longer than the one written.
    if (rc == RXSHV_OK && pshv->shvcode == RXSHV_SYSET &&
        !ShrRoomFor(static_cast<ULONG>(derived.len) + pshv->shvvalue.strlength))
        rc = RXSHV_MEMFL;
    if (rc != RXSHV_OK) {
        std::free(derived.p);
        return Failed(pshv, rc);
    }
    RXSTRING symbolic = pshv->shvname;
    unsigned char code = pshv->shvcode;
    MAKERXSTRING(pshv->shvname, derived.p, derived.len);
    pshv->shvcode = code == RXSHV_SYSET ? RXSHV_SET : code == RXSHV_SYFET ? RXSHV_FETCH : RXSHV_DROPV;
    rc = RxiVariablePool(pshv);
    pshv->shvname = symbolic;
    pshv->shvcode = code;
    std::free(derived.p);
    // An unset variable's value is its name, tail in capitals, as for the
    // symbolic request.
    if (code == RXSHV_SYFET && (rc & RXSHV_NEWV) != 0 && pshv->shvvalue.strptr != nullptr) {
        // No further than the pool wrote, nor past the buffer offered.
        ULONG n = pshv->shvvaluelen;
        if (pshv->shvvalue.strlength != 0 && n > pshv->shvvalue.strlength) n = pshv->shvvalue.strlength;
        for (ULONG i = 0; i < n; ++i) pshv->shvvalue.strptr[i] = RexxUpper(pshv->shvvalue.strptr[i]);
    }
    return rc;
}

}  // namespace

bool ShrRoomFor(ULONG cb) {
    g_roomAsked.store(cb, std::memory_order_relaxed);
    unsigned pass = g_passRoom.load(std::memory_order_relaxed);
    unsigned fail = g_failRoom.load(std::memory_order_relaxed);
    if (fail != 0 && pass != 0 && g_passRoom.compare_exchange_strong(pass, pass - 1)) fail = 0;
    if (fail != 0 && g_failRoom.compare_exchange_strong(fail, fail - 1)) return false;
    if (g_skipRoom.load(std::memory_order_relaxed)) return true;
    // Small requests fit anywhere the interpreter itself still runs.
    if (cb < (1ul << 20)) return true;
    if (cb > ~size_t{0} / 2) return false;  // no process has that much
    size_t want = static_cast<size_t>(cb) + cb / 8 + (1ul << 20);
    void* p = std::malloc(want);
    if (p == nullptr) return false;
    std::free(p);
    return true;
}

void ShrTestFailRoom(unsigned n, unsigned after) {
    g_passRoom.store(after);
    g_failRoom.store(n);
}

void ShrTestSkipRoom(bool skip) { g_skipRoom.store(skip); }

ULONG ShrTestRoomAsked() { return g_roomAsked.load(std::memory_order_relaxed); }

void ShrTestFailTailRecord() { g_failRecord.store(true); }

void ShrForgetTails() {
    g_stems = nullptr;  // a forked child's copy may be half changed: left as it is
    g_stemsLost = false;
    g_failRecord.store(false);
}

ULONG ShrExecute(PSHVBLOCK pshv) {
    // Only symbolic requests have tails to resolve; other codes (a walk
    // over the variables, say) pass straight through.
    unsigned char code = pshv->shvcode;
    bool symbolic = code == RXSHV_SYSET || code == RXSHV_SYFET || code == RXSHV_SYDRO;
    const RXSTRING& name = pshv->shvname;
    const void* dot =
        symbolic && name.strptr ? std::memchr(name.strptr, '.', name.strlength) : nullptr;
    size_t stemLen =
        dot != nullptr ? static_cast<size_t>(static_cast<const char*>(dot) - name.strptr) + 1 : 0;
    bool stem = dot != nullptr && stemLen == name.strlength;
    // Whatever path a set came by, none longer than the pool holds reaches it.
    if (code == RXSHV_SYSET &&
        (pshv->shvvalue.strlength > kPoolMaxLength || !ShrRoomFor(SetCost(*pshv, stem))))
        return RXSHV_MEMFL;
    if (dot == nullptr) return RxiVariablePool(pshv);
    if (stem) {
        ULONG rc = RxiVariablePool(pshv);
        NoteStem(name.strptr, stemLen, code, rc);
        return rc;
    }
    // Not a symbol: no component is looked up.
    if (!AllSymbolChars(name.strptr, name.strlength)) return Refuse(pshv);
    bool isLong = false;
    ULONG rc = TailIsLong(name.strptr + stemLen, name.strlength - stemLen, &isLong);
    if (rc != RXSHV_OK) return Failed(pshv, rc);
    rc = isLong ? ExecuteDerived(pshv, stemLen) : RxiVariablePool(pshv);
    NoteTail(name.strptr, stemLen, code, rc);
    return rc;
}
