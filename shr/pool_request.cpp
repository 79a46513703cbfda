#include "shr/pool_request.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// A tail component longer than this makes the pool merge names.
constexpr size_t kPoolTailComponentMax = 256;

std::atomic<unsigned> g_failRoom{0};
std::atomic<bool> g_skipRoom{false};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsConstantStart(char c) { return (c >= '0' && c <= '9') || c == '.'; }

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

// True when some variable component of the tail resolves to more than
// kPoolTailComponentMax characters. Costs one small fetch per variable
// component, nothing else.
bool HasLongComponent(const char* tail, size_t cb) {
    char probe[kPoolTailComponentMax + 1];
    size_t at = 0;
    while (at <= cb) {
        const void* dot = std::memchr(tail + at, '.', cb - at);
        size_t end = dot ? static_cast<size_t>(static_cast<const char*>(dot) - tail) : cb;
        if (end > at && !IsConstantStart(tail[at])) {
            ULONG len;
            ULONG rc = FetchSimple(tail + at, end - at, probe, sizeof probe, &len);
            if ((rc & RXSHV_BADN) == 0 && (rc & RXSHV_TRUNC) != 0) return true;
        }
        at = end + 1;
    }
    return false;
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
        for (size_t i = start; i < len; ++i) p[i] = Upper(p[i]);
        return true;
    }
};

// The derived name of a compound symbol as the pool would form it: the stem
// in capitals, each variable component replaced by its value (its name in
// capitals when unset), constant ones in capitals. RXSHV_OK, RXSHV_BADN for
// a name that is not a symbol, RXSHV_MEMFL.
ULONG DeriveName(const RXSTRING& name, size_t stemLen, Buffer* out) {
    if (!out->AppendUpper(name.strptr, stemLen)) return RXSHV_MEMFL;
    const char* tail = name.strptr + stemLen;
    size_t cb = name.strlength - stemLen;
    size_t at = 0;
    while (at <= cb) {
        const void* dot = std::memchr(tail + at, '.', cb - at);
        size_t end = dot ? static_cast<size_t>(static_cast<const char*>(dot) - tail) : cb;
        if (at != 0 && !out->Append(".", 1)) return RXSHV_MEMFL;
        if (end > at && IsConstantStart(tail[at])) {
            if (!out->AppendUpper(tail + at, end - at)) return RXSHV_MEMFL;
        } else if (end > at) {
            SHVBLOCK shv;
            std::memset(&shv, 0, sizeof shv);
            MAKERXSTRING(shv.shvname, const_cast<char*>(tail + at), end - at);
            MAKERXSTRING(shv.shvvalue, nullptr, 0);  // the pool supplies storage
            shv.shvcode = RXSHV_SYFET;
            ULONG rc = RxiVariablePool(&shv);
            bool ok = (rc & (RXSHV_BADN | RXSHV_MEMFL)) == 0 && shv.shvvalue.strptr != nullptr;
            if (ok) ok = out->Append(shv.shvvalue.strptr, shv.shvvaluelen);
            if (shv.shvvalue.strptr != nullptr) RexxFreeMemory(shv.shvvalue.strptr);
            if ((rc & RXSHV_BADN) != 0) return RXSHV_BADN;
            if (!ok) return RXSHV_MEMFL;
        }
        at = end + 1;
    }
    return RXSHV_OK;
}

// The request through the direct interface under the derived name; the
// block comes back as a symbolic request's would.
ULONG ExecuteDerived(PSHVBLOCK pshv, size_t stemLen) {
    // A stem that is not a symbol makes the whole name none: the symbolic
    // request answers that itself.
    ULONG len;
    char probe[1];
    if (FetchSimple(pshv->shvname.strptr, stemLen, probe, 0, &len) & RXSHV_BADN)
        return RxiVariablePool(pshv);
    Buffer derived;
    ULONG rc = DeriveName(pshv->shvname, stemLen, &derived);
    if (rc == RXSHV_BADN) {
        std::free(derived.p);
        return RxiVariablePool(pshv);
    }
    if (rc != RXSHV_OK) {
        std::free(derived.p);
        return rc;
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
        for (ULONG i = 0; i < n; ++i) pshv->shvvalue.strptr[i] = Upper(pshv->shvvalue.strptr[i]);
    }
    return rc;
}

}  // namespace

bool ShrRoomFor(ULONG cb) {
    unsigned fail = g_failRoom.load(std::memory_order_relaxed);
    if (fail != 0 && g_failRoom.compare_exchange_strong(fail, fail - 1)) return false;
    if (g_skipRoom.load(std::memory_order_relaxed)) return true;
    // Small requests fit anywhere the interpreter itself still runs.
    if (cb < (1ul << 20)) return true;
    size_t want = static_cast<size_t>(cb) + cb / 8 + (1ul << 20);
    void* p = std::malloc(want);
    if (p == nullptr) return false;
    std::free(p);
    return true;
}

void ShrTestFailRoom(unsigned n) { g_failRoom.store(n); }

void ShrTestSkipRoom(bool skip) { g_skipRoom.store(skip); }

ULONG ShrExecute(PSHVBLOCK pshv) {
    if (pshv->shvcode == RXSHV_SYSET &&
        !ShrRoomFor(pshv->shvname.strlength + pshv->shvvalue.strlength))
        return RXSHV_MEMFL;
    // Only symbolic requests have tails to resolve; other codes (a walk
    // over the variables, say) pass straight through.
    bool symbolic = pshv->shvcode == RXSHV_SYSET || pshv->shvcode == RXSHV_SYFET ||
                    pshv->shvcode == RXSHV_SYDRO;
    const RXSTRING& name = pshv->shvname;
    const void* dot =
        symbolic && name.strptr ? std::memchr(name.strptr, '.', name.strlength) : nullptr;
    if (dot != nullptr) {
        size_t stemLen = static_cast<size_t>(static_cast<const char*>(dot) - name.strptr) + 1;
        if (stemLen < name.strlength &&
            HasLongComponent(name.strptr + stemLen, name.strlength - stemLen))
            return ExecuteDerived(pshv, stemLen);
    }
    return RxiVariablePool(pshv);
}
