// ZodErValue and ZodErDrop: one request block on the caller's stack, handed
// to the variable server, its outcome turned into the result string.
#include <cstring>

#include "call/call.h"
#include "call/entry.h"
#include "call/loaded.h"
#include "call/result_string.h"
#include "vars/pool_request.h"
#include "vars/server.h"
#include "session/client/client.h"
#include "vars/shared_functions.h"

namespace {

char g_emptyValue[] = "";

// One call as steps: Begin checks it and prepares its trip (done already
// when it needs none); AfterTrip takes the pool's flags (ok false: the
// server could not be reached) and either finishes it or prepares one
// more trip.
enum ShrOp { kShrFetch, kShrSet, kShrDrop };
struct ShrCall {
    SHVBLOCK shv;
    PRXSTRING result;
    ShrOp op;
    int trips;
    ULONG poolRc;  // the last trip's flags
    APIRET rc;
    bool done;
};

// A compound name whose tail as written (all after the first dot) is longer
// than this is answered as a name the pool refuses: a set gives "ERROR:", a
// fetch the empty string, a drop nothing. Regina's symbolic requests write
// the dots of a long tail past a fixed 32 KiB buffer (from 32761 on), and
// each component costs a lookup; tails that resolve long go direct
// (pool_request.cpp).
constexpr size_t kMaxTailLength = 2048;

}  // namespace

bool ShrPoolTakesName(const RXSTRING& name) {
    if (name.strlength > kPoolMaxLength) return false;
    const void* dot = std::memchr(name.strptr, '.', name.strlength);
    if (dot == nullptr) return true;
    size_t tail = name.strlength - (static_cast<const char*>(dot) - name.strptr) - 1;
    return tail <= kMaxTailLength;
}

namespace {

void FillBlock(SHVBLOCK* pshv, const RXSTRING& name, unsigned char code) {
    std::memset(pshv, 0, sizeof *pshv);  // shvnext null: a chain of one
    pshv->shvname = name;
    pshv->shvcode = code;
}

void Finish(ShrCall* c, APIRET rc) {
    c->rc = rc;
    c->done = true;
}

// A fetch after its trips: the value in the result, or the empty string
// when there was no server or no value.
void FinishFetch(ShrCall* c, bool ok) {
    PRXSTRING pResult = c->result;
    SHVBLOCK& shv = c->shv;
    if (!ok || shv.shvvalue.strptr == nullptr) {
        // No server, or no value from the pool (a name that is not a
        // symbol): the empty string, never a null result pointer.
        ResultSetEmpty(pResult);
        Finish(c, RC_OK);
        return;
    }
    ULONG len = shv.shvvaluelen;
    if (shv.shvvalue.strptr == pResult->strptr && len > kResultBufferSize) len = kResultBufferSize;
    pResult->strptr = shv.shvvalue.strptr;  // pool storage passes to the interpreter
    pResult->strlength = len;
    Finish(c, RC_OK);
}

void BeginFetch(ShrCall* c, const RXSTRING& name) {
    c->op = kShrFetch;
    FillBlock(&c->shv, name, RXSHV_SYFET);
    // Regina reads shvvaluelen as the size of the offered buffer and flags
    // TRUNC when the value is not shorter than it.
    MAKERXSTRING(c->shv.shvvalue, c->result->strptr, kResultBufferSize);
    c->shv.shvvaluelen = kResultBufferSize;
}

void BeginSet(ShrCall* c, const RXSTRING& name, const RXSTRING& value) {
    ResultSetEmpty(c->result);
    // The pool would cut a longer value and report a set.
    if (value.strlength > kPoolMaxLength) {
        ResultSetError(c->result);
        Finish(c, RC_OK);
        return;
    }
    c->op = kShrSet;
    FillBlock(&c->shv, name, RXSHV_SYSET);
    c->shv.shvvalue = value;
    // An omitted value is the empty string: a null pointer would leave the
    // variable without a value while the call reports a set.
    if (c->shv.shvvalue.strptr == nullptr) MAKERXSTRING(c->shv.shvvalue, g_emptyValue, 0);
}

void Begin(ShrCall* c, unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    c->result = pResult;
    c->trips = 0;
    c->poolRc = RXSHV_MEMFL;  // no trip yet
    c->done = false;
    c->rc = RC_OK;
    if (kind == kRequestDrop) {
        if (argc != 1 || argv[0].strptr == nullptr || argv[0].strlength == 0) return Finish(c, RC_BADCALL);
        ResultSetEmpty(pResult);
        // A drop never starts the server.
        if (ServerState() == kNotStarted || !ShrPoolTakesName(argv[0])) return Finish(c, RC_OK);
        c->op = kShrDrop;
        FillBlock(&c->shv, argv[0], RXSHV_SYDRO);
        return;
    }
    if (argc != 1 && argc != 2) return Finish(c, RC_BADCALL);
    if (ServerState() == kNotStarted) StartServer();
    if (argv[0].strlength == 0 || argv[0].strptr == nullptr) return Finish(c, RC_BADCALL);
    if (!ShrPoolTakesName(argv[0])) {
        if (argc == 1)
            ResultSetEmpty(pResult);
        else
            ResultSetError(pResult);
        return Finish(c, RC_OK);
    }
    if (argc == 1)
        BeginFetch(c, argv[0]);
    else
        BeginSet(c, argv[0], argv[1]);
}

void AfterTrip(ShrCall* c, bool ok, ULONG poolRc) {
    ++c->trips;
    if (ok) c->poolRc = poolRc;
    switch (c->op) {
    case kShrFetch:
        // Any TRUNC, also with NEWV: an unset compound with a long name
        // comes back as its name, cut like any long value.
        if (ok && c->trips == 1 && (poolRc & RXSHV_TRUNC) != 0) {
            MAKERXSTRING(c->shv.shvvalue, nullptr, 0);  // the pool supplies storage
            c->shv.shvvaluelen = 0;
            return;  // once more
        }
        // The value exists but the interpreter had no room to hand it
        // over: an empty result would pass for it, so the call is refused.
        if (ok && (poolRc & RXSHV_MEMFL) != 0) {
            if (c->shv.shvvalue.strptr != nullptr && c->shv.shvvalue.strptr != c->result->strptr)
                RexxFreeMemory(c->shv.shvvalue.strptr);
            return Finish(c, RC_BADCALL);
        }
        return FinishFetch(c, ok);
    case kShrSet:
        if (!ok || poolRc != 0) ResultSetError(c->result);
        return Finish(c, RC_OK);
    default:  // a drop
        return Finish(c, RC_OK);
    }
}

// One call from its arguments to its answer: each trip to the pool handed to
// the server, or, when here, made on this thread, which is the server's.
APIRET RunCall(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult, bool here,
               ULONG* poolRc = nullptr) {
    ShrCall c;
    Begin(&c, kind, argc, argv, pResult);
    if (poolRc != nullptr) *poolRc = c.poolRc;
    if (c.done) return c.rc;
    if (!here && !RequestBegin(&c.shv)) {
        AfterTrip(&c, false, 0);
        return c.rc;
    }
    // A second trip takes the same block again.
    while (!c.done) {
        if (here) {
            AfterTrip(&c, true, ShrExecute(&c.shv));
        } else {
            bool ok = RequestExchange();
            AfterTrip(&c, ok, ok ? RequestPoolRc() : 0);
        }
    }
    if (!here) RequestEnd();
    if (poolRc != nullptr) *poolRc = c.poolRc;
    return c.rc;
}

}  // namespace

APIRET ShrLocalValue(ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    return RunCall(kRequestValue, argc, argv, pResult, false);
}

APIRET ShrLocalDrop(ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    return RunCall(kRequestDrop, argc, argv, pResult, false);
}

APIRET ShrCallHere(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING pResult, ULONG* poolRc) {
    return RunCall(kind, argc, argv, pResult, true, poolRc);
}

APIRET ZodErValue(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    if (!PackageLoaded() || (argc != 1 && argc != 2)) return RC_BADCALL;
    if (SessionSelected()) return SessionCall(kRequestValue, argc, argv, pResult);
    return ShrLocalValue(argc, argv, pResult);
}

APIRET ZodErDrop(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    if (!PackageLoaded() || argc != 1) return RC_BADCALL;
    if (SessionSelected()) return SessionCall(kRequestDrop, argc, argv, pResult);
    return ShrLocalDrop(argc, argv, pResult);
}
