// ZodErValue and ZodErDrop: one request block on the caller's stack, handed
// to the variable server, its outcome turned into the result string.
#include <cstring>

#include "frame/frame.h"
#include "frame/result_string.h"
#include "frame/entry.h"
#include "shr/pool_request.h"
#include "shr/server.h"
#include "shr/session_client.h"
#include "shr/shared_functions.h"

namespace {

char g_emptyValue[] = "";

// Regina's variable pool corrupts its own heap on a compound name with a
// long tail (all after the first dot): seen from 3451 bytes on, and past a
// fixed 32 KiB buffer from 32761 on, and a later request then crashes the
// process. No such name reaches the pool; it is answered as a name the pool
// refuses: a set gives "ERROR:", a fetch the empty string, a drop nothing.
constexpr size_t kMaxTailLength = 2048;

bool PoolTakesName(const RXSTRING& name) {
    if (name.strlength > kPoolMaxLength) return false;
    const void* dot = std::memchr(name.strptr, '.', name.strlength);
    if (dot == nullptr) return true;
    size_t tail = name.strlength - (static_cast<const char*>(dot) - name.strptr) - 1;
    return tail <= kMaxTailLength;
}

void FillBlock(SHVBLOCK* pshv, const RXSTRING& name, unsigned char code) {
    std::memset(pshv, 0, sizeof *pshv);  // shvnext null: a chain of one
    pshv->shvname = name;
    pshv->shvcode = code;
}

APIRET Fetch(const RXSTRING& name, PRXSTRING pResult, size_t room) {
    SHVBLOCK shv;
    FillBlock(&shv, name, RXSHV_SYFET);
    // Regina reads shvvaluelen as the size of the offered buffer and flags
    // TRUNC when the value is not shorter than it.
    MAKERXSTRING(shv.shvvalue, pResult->strptr, room);
    shv.shvvaluelen = room;

    bool ok = RequestBegin(&shv);
    if (ok) {
        ok = RequestExchange();
        // Any TRUNC, also with NEWV: an unset compound with a long name
        // comes back as its name, cut like any long value.
        if (ok && (RequestPoolRc() & RXSHV_TRUNC) != 0) {
            MAKERXSTRING(shv.shvvalue, nullptr, 0);  // the pool supplies storage
            shv.shvvaluelen = 0;
            ok = RequestExchange();
        }
        // The value exists but the interpreter had no room to hand it
        // over: an empty result would pass for it, so the call is refused.
        bool noRoom = ok && (RequestPoolRc() & RXSHV_MEMFL) != 0;
        RequestEnd();
        if (noRoom) {
            if (shv.shvvalue.strptr != nullptr && shv.shvvalue.strptr != pResult->strptr)
                RexxFreeMemory(shv.shvvalue.strptr);
            return RC_BADCALL;
        }
    }
    if (!ok || shv.shvvalue.strptr == nullptr) {
        // No server, or no value from the pool (a name that is not a
        // symbol): the empty string, never a null result pointer.
        ResultSetEmpty(pResult);
        return RC_OK;
    }
    ULONG len = shv.shvvaluelen;
    if (shv.shvvalue.strptr == pResult->strptr && len > room) len = room;
    pResult->strptr = shv.shvvalue.strptr;  // pool storage passes to the interpreter
    pResult->strlength = len;
    return RC_OK;
}

APIRET Set(const RXSTRING& name, const RXSTRING& value, PRXSTRING pResult) {
    ResultSetEmpty(pResult);
    // The pool would cut a longer value and report a set.
    if (value.strlength > kPoolMaxLength) {
        ResultSetError(pResult);
        return RC_OK;
    }
    SHVBLOCK shv;
    FillBlock(&shv, name, RXSHV_SYSET);
    shv.shvvalue = value;
    // An omitted value is the empty string: a null pointer would leave the
    // variable without a value while the call reports a set.
    if (shv.shvvalue.strptr == nullptr) MAKERXSTRING(shv.shvvalue, g_emptyValue, 0);

    ULONG poolRc = 0;
    bool ok = RequestBegin(&shv);
    if (ok) {
        ok = RequestExchange();
        poolRc = RequestPoolRc();
        RequestEnd();
    }
    if (!ok || poolRc != 0) ResultSetError(pResult);
    return RC_OK;
}

}  // namespace

APIRET ShrLocalValueInto(ULONG argc, PRXSTRING argv, PRXSTRING pResult, size_t room) {
    if (argc != 1 && argc != 2) return RC_BADCALL;
    if (ServerState() == kNotStarted) StartServer();
    if (argv[0].strlength == 0 || argv[0].strptr == nullptr) return RC_BADCALL;
    if (!PoolTakesName(argv[0])) {
        if (argc == 1)
            ResultSetEmpty(pResult);
        else
            ResultSetError(pResult);
        return RC_OK;
    }
    return argc == 1 ? Fetch(argv[0], pResult, room) : Set(argv[0], argv[1], pResult);
}

APIRET ShrLocalValue(ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    return ShrLocalValueInto(argc, argv, pResult, kResultBufferSize);
}

APIRET ShrLocalDrop(ULONG argc, PRXSTRING argv, PRXSTRING pResult) {
    if (argc != 1 || argv[0].strptr == nullptr || argv[0].strlength == 0) return RC_BADCALL;
    ResultSetEmpty(pResult);
    if (ServerState() == kNotStarted) return RC_OK;  // a drop never starts the server
    if (!PoolTakesName(argv[0])) return RC_OK;
    SHVBLOCK shv;
    FillBlock(&shv, argv[0], RXSHV_SYDRO);
    if (RequestBegin(&shv)) {
        RequestExchange();
        RequestEnd();
    }
    return RC_OK;
}

APIRET ZodErValue(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    if (!PackageLoaded() || (argc != 1 && argc != 2)) return RC_BADCALL;
    if (SessionSelected()) return SessionCall(kSessionValue, argc, argv, pResult);
    return ShrLocalValue(argc, argv, pResult);
}

APIRET ZodErDrop(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    if (!PackageLoaded() || argc != 1) return RC_BADCALL;
    if (SessionSelected()) return SessionCall(kSessionDrop, argc, argv, pResult);
    return ShrLocalDrop(argc, argv, pResult);
}
