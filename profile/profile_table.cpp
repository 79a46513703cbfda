// The profile table and ZodErPrfOpen, ZodErPrfClose, ZodErPrfFlush.
//
// Two locks. The call lock serialises the three functions, so no two calls
// take one slot or empty a slot another is using; it is held across the
// profile calls, which may wait on the file system as long as it likes. The
// table lock guards the slots themselves and is never held across a profile
// call. PrfCloseAll, run from the exit list while other threads may still be
// inside a call, takes only the table lock: it can never hang behind a call
// stuck in the OS. A call working on a slot outside the table lock marks it
// busy; PrfCloseAll leaves busy slots to that call, which, seeing that the
// table has been closed, closes whatever it opened itself.
//
// Fork. The table lock is held across a fork, so a child never sees a slot
// half written. The call lock is not: a call may wait on the file system,
// and the fork must not wait for it. A child has only the forking thread,
// so PrfAfterForkChild makes both locks fresh and ends the calls that were
// in flight (see there).
#include "profile/profile_table.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "call/entry.h"
#include "call/loaded.h"
#include "call/result_string.h"
#include "platform/os_services.h"

std::atomic<HAB> hab{0};

namespace {

PrfSlot g_table[kProfileSlots];
bool g_busy[kProfileSlots];
bool g_ended = false;  // PrfCloseAll has run: no profile is opened again
// Both trivially destructible in libstdc++, so usable while the process ends.
std::mutex g_callLock;
std::mutex g_tableLock;
bool g_tableHeldForFork = false;  // the forking thread holds the table lock
unsigned g_failCopyIn = 0;  // tests: the copy that is to fail, counting from 1
void (*g_inCallHook)(int slot) = nullptr;  // tests: run while a call holds a busy slot

void InCall(int slot) {
    if (g_inCallHook != nullptr) g_inCallHook(slot);
}

// Name comparison folds only A-Z to a-z; the table is fixed at build time,
// so no locale or code page can change it.
struct FoldTable {
    unsigned char map[256];
};

constexpr FoldTable MakeFoldTable() {
    FoldTable t{};
    for (int c = 0; c < 256; ++c)
        t.map[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
}

constexpr FoldTable kFold = MakeFoldTable();

// name[0..cb) holds no zero byte.
bool NamesEqual(const char* pszStored, const char* name, size_t cb) {
    for (size_t i = 0; i < cb; ++i) {
        unsigned char stored = static_cast<unsigned char>(pszStored[i]);
        if (stored == 0) return false;
        if (kFold.map[stored] != kFold.map[static_cast<unsigned char>(name[i])]) return false;
    }
    return pszStored[cb] == '\0';
}

// The argument's text runs to its first zero byte, and never past its
// length: a string may hold zero bytes, or lack the closing one. Null for an
// argument without storage (omitted).
const char* NameText(const RXSTRING& arg, size_t* pcb) {
    if (arg.strptr == nullptr) return nullptr;
    const void* zero = std::memchr(arg.strptr, 0, arg.strlength);
    *pcb = zero ? static_cast<size_t>(static_cast<const char*>(zero) - arg.strptr) : arg.strlength;
    return arg.strptr;
}

char* CopyName(const char* text, size_t cb) {
    if (g_failCopyIn != 0 && --g_failCopyIn == 0) return nullptr;
    char* copy = static_cast<char*>(std::malloc(cb + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, cb);
    copy[cb] = '\0';
    return copy;
}

// Marks the lowest slot without a handle busy; kProfileSlots when all hold
// one or the table has been closed for the process end.
int ReserveFreeSlot() {
    std::lock_guard<std::mutex> table(g_tableLock);
    if (g_ended) return kProfileSlots;
    for (int i = 0; i < kProfileSlots; ++i) {
        if (g_table[i].hini == 0 && !g_busy[i]) {
            g_busy[i] = true;
            return i;
        }
    }
    return kProfileSlots;
}

// Marks the slot holding the name busy and gives its handle.
int ReserveNamedSlot(const char* name, size_t cb, HINI* phini) {
    std::lock_guard<std::mutex> table(g_tableLock);
    int i = PrfFindSlot(name, cb);
    if (i == kProfileSlots || g_busy[i]) return kProfileSlots;
    g_busy[i] = true;
    *phini = g_table[i].hini;
    return i;
}

void UnlockTableAfterFork() {
    g_tableHeldForFork = false;
    g_tableLock.unlock();
}

bool TableEnded() {
    std::lock_guard<std::mutex> table(g_tableLock);
    return g_ended;
}

}  // namespace

int PrfFindSlot(const char* name, size_t cbName) {
    for (int i = 0; i < kProfileSlots; ++i) {
        if (g_table[i].pszName != nullptr && NamesEqual(g_table[i].pszName, name, cbName)) return i;
    }
    return kProfileSlots;
}

APIRET ZodErPrfOpen(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    if (!PackageLoaded()) return RC_BADCALL;
    if (argc != 1 || argv[0].strlength == 0 || argv[0].strptr == nullptr) {
        ResultSetError(pResult);
        return RC_BADCALL;
    }
    ResultSetEmpty(pResult);
    size_t cb = 0;
    const char* text = NameText(argv[0], &cb);
    // Copied before the open: a failed copy leaves nothing open and no slot
    // without a name.
    char* pszName = CopyName(text, cb);
    if (pszName == nullptr) return RC_OK;

    std::lock_guard<std::mutex> call(g_callLock);
    int i = ReserveFreeSlot();
    if (i == kProfileSlots) {
        std::free(pszName);
        return RC_OK;
    }
    InCall(i);
    HINI hini = PrfOpenProfile(hab, pszName);

    char* pszOld = nullptr;
    char* pLong = nullptr;
    HINI hiniUndo = 0;  // opened, but not to be kept
    {
        std::lock_guard<std::mutex> table(g_tableLock);
        g_busy[i] = false;
        if (hini != 0 && !g_ended && cb >= kResultBufferSize) {
            // A name that does not fit the buffer goes back whole in storage
            // the interpreter takes over. Without it the caller could not
            // learn the name, so the open is undone.
            pLong = static_cast<char*>(RxiAllocateMemory(static_cast<ULONG>(cb + 1)));
            if (pLong == nullptr) hiniUndo = hini;
        }
        if (g_ended) hiniUndo = hini;
        if (hini != 0 && hiniUndo == 0) {
            g_table[i].hini = hini;
            pszOld = g_table[i].pszName;  // a name-only slot's old name
            g_table[i].pszName = pszName;
            pszName = nullptr;
        }
    }
    if (hiniUndo != 0) PrfCloseProfile(hiniUndo);
    std::free(pszName);
    std::free(pszOld);
    if (hini == 0 || hiniUndo != 0) return RC_OK;
    if (pLong != nullptr) {
        std::memcpy(pLong, text, cb);
        pLong[cb] = '\0';
        pResult->strptr = pLong;
        pResult->strlength = cb;
    } else {
        ResultSetText(pResult, text, cb);
    }
    return RC_OK;
}

// The start that close and flush share: 40 for a wrong call, else an empty
// result and the name's text, or null for an omitted name (it names no slot).
static APIRET NamedCall(ULONG argc, PRXSTRING argv, PRXSTRING pResult, const char** ptext, size_t* pcb) {
    *ptext = nullptr;
    if (!PackageLoaded()) return RC_BADCALL;
    ResultSetEmpty(pResult);
    if (argc != 1) return RC_BADCALL;
    *ptext = NameText(argv[0], pcb);
    return RC_OK;
}

APIRET ZodErPrfClose(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    size_t cb = 0;
    const char* text;
    APIRET rc = NamedCall(argc, argv, pResult, &text, &cb);
    if (text == nullptr) return rc;

    std::lock_guard<std::mutex> call(g_callLock);
    HINI hini = 0;
    int i = ReserveNamedSlot(text, cb, &hini);
    if (i == kProfileSlots) return RC_OK;
    InCall(i);
    PrfCloseProfile(hini);  // 0 for a name-only slot, which has no effect
    char* pszOld;
    {
        std::lock_guard<std::mutex> table(g_tableLock);
        g_table[i].hini = 0;
        pszOld = g_table[i].pszName;
        g_table[i].pszName = nullptr;
        g_busy[i] = false;
    }
    std::free(pszOld);
    return RC_OK;
}

APIRET ZodErPrfFlush(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    FrameEntry entry;
    size_t cb = 0;
    const char* text;
    APIRET rc = NamedCall(argc, argv, pResult, &text, &cb);
    if (text == nullptr) return rc;

    std::lock_guard<std::mutex> call(g_callLock);
    HINI hini = 0;
    int i = ReserveNamedSlot(text, cb, &hini);
    if (i == kProfileSlots) return RC_OK;
    PrfCloseProfile(hini);
    InCall(i);
    // Reopened under the name the open was given, in its letter case. The
    // slot is busy, so its name stays put while no lock is held.
    HINI hiniNew = TableEnded() ? 0 : PrfOpenProfile(hab, g_table[i].pszName);
    HINI hiniLate = 0;
    {
        std::lock_guard<std::mutex> table(g_tableLock);
        if (g_ended) {
            hiniLate = hiniNew;
            hiniNew = 0;
        }
        g_table[i].hini = hiniNew;  // 0 leaves a name-only slot
        g_busy[i] = false;
    }
    if (hiniLate != 0) PrfCloseProfile(hiniLate);
    return RC_OK;
}

void PrfCloseAll() {
    PrfSlot closing[kProfileSlots];
    int count = 0;
    {
        std::lock_guard<std::mutex> table(g_tableLock);
        g_ended = true;
        for (int i = 0; i < kProfileSlots; ++i) {
            if (g_busy[i] || g_table[i].hini == 0) continue;
            closing[count++] = g_table[i];
            g_table[i] = PrfSlot{nullptr, 0};
        }
    }
    for (int k = 0; k < count; ++k) {
        PrfCloseProfile(closing[k].hini);
        std::free(closing[k].pszName);
    }
}

void PrfForkPrepare() {
    g_tableLock.lock();
    g_tableHeldForFork = true;
}

void PrfForkParent() { UnlockTableAfterFork(); }

// A call in flight in the parent has no thread in the child, and the child
// cannot tell how far its profile call got. Each call writes the table only
// in its last step, which also clears its busy mark, so a busy slot still
// shows the state before the call: an open's slot is free (a name-only
// slot keeps its name), and a close's or flush's slot holds a handle that
// the call may already have closed. That handle is closed here (no effect
// if it was) and the slot left name-only, as after a failed reopen: found
// by name, so a close removes it and a flush opens the file again. No slot
// thus claims a file it does not hold. A descriptor that an open in flight
// had already made is known to no slot; the system releases it when the
// child ends.
void PrfAfterForkChild() {
    new (&g_callLock) std::mutex;
    if (g_tableHeldForFork) {
        UnlockTableAfterFork();
    } else {
        new (&g_tableLock) std::mutex;  // forked before the first open
    }
    for (int i = 0; i < kProfileSlots; ++i) {
        if (!g_busy[i]) continue;
        g_busy[i] = false;
        HINI hini = g_table[i].hini;
        g_table[i].hini = 0;
        if (hini != 0) PrfCloseProfile(hini);
    }
}

void PrfTestReset() {
    std::lock_guard<std::mutex> table(g_tableLock);
    for (int i = 0; i < kProfileSlots; ++i) {
        std::free(g_table[i].pszName);
        g_table[i] = PrfSlot{nullptr, 0};
        g_busy[i] = false;
    }
    g_ended = false;
    g_failCopyIn = 0;
    g_inCallHook = nullptr;
}

PrfSlot PrfTestSlot(int i) {
    std::lock_guard<std::mutex> table(g_tableLock);
    return i >= 0 && i < kProfileSlots ? g_table[i] : PrfSlot{nullptr, 0};
}

void PrfTestFailCopy(unsigned nth) { g_failCopyIn = nth; }

void PrfTestSetCallHook(void (*pfn)(int slot)) { g_inCallHook = pfn; }

const LifecycleRow kProfilesRow = {"profiles",   PrfForkPrepare, PrfForkParent, PrfAfterForkChild,
                                   PrfCloseAll, nullptr,        PrfTestReset};
