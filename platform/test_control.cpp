// Fault injection and call log for the platform layer.
#include "platform/test_control.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

std::atomic<bool> g_osTestArmed{false};

namespace {

// Both arrays expand the lists in the order enum OsCall does, layer calls first and table rows
// after, so a call's number indexes its name and its log flag alike.
#define OS_LAYER_CALL(name) #name,
#define OS_SYSCALL(call, log) #call,
const char* const kCallNames[] = {
    OS_LAYER_CALLS(OS_LAYER_CALL)
#include "platform/os_syscall_table.h"
};

// The layer's own calls are logged, the system calls as their rows say.
#define OS_LOGGED true
#define OS_UNLOGGED false
#undef OS_LAYER_CALL
#define OS_LAYER_CALL(name) true,
#define OS_SYSCALL(call, log) log,
const bool kCallLogged[] = {
    OS_LAYER_CALLS(OS_LAYER_CALL)
#include "platform/os_syscall_table.h"
};
#undef OS_LAYER_CALL
#undef OS_LOGGED
#undef OS_UNLOGGED
static_assert(sizeof kCallNames / sizeof kCallNames[0] == OSCALL_COUNT, "a name for every call");
static_assert(sizeof kCallLogged / sizeof kCallLogged[0] == OSCALL_COUNT, "a log column for every call");

// Armed with nth 3 and count 2, a call gets skip 2: the first two calls go through, the third and
// fourth return rc, and the fifth works again.
struct Fault {
    unsigned skip;   // calls still to let through
    unsigned count;  // calls to fail after that
    long rc;
};

constexpr int kLogMax = 1024;
constexpr int kEntryMax = 160;

// g_osTestArmed: set when any fault is armed or recording is on; the fast
// path reads only it.
std::mutex g_lock;  // trivially destructible in libstdc++, safe at exit
Fault g_faults[OSCALL_COUNT];
bool g_recording = false;
int g_logCount = 0;
char g_log[kLogMax][kEntryMax];

// Run with g_lock held after each change to g_recording or a fault's count, or the fast path would
// go on reading a stale flag.
void Rearm() {
    bool any = g_recording;
    for (const Fault& f : g_faults) any = any || f.count != 0;
    g_osTestArmed.store(any, std::memory_order_release);
}

// Appends text to an entry, cut at the entry's size; bytes below 0x20 are
// shown as '?', so arguments holding any bytes still log one line.
void Append(char* entry, size_t* used, const char* text) {
    if (text == nullptr) text = "(null)";
    for (; *text && *used + 1 < kEntryMax; ++text) {
        unsigned char ch = static_cast<unsigned char>(*text);
        entry[(*used)++] = ch < 0x20 ? '?' : static_cast<char>(ch);
    }
    entry[*used] = '\0';
}

// nargs < 0: the call is not logged.
bool Fire(OsCall call, long* prc, const char* const* args, int nargs) {
    if (!g_osTestArmed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    // Logged before the fault is looked at, so a call made to fail appears too. A full log drops
    // new entries, while faults keep working.
    if (g_recording && nargs >= 0 && g_logCount < kLogMax) {
        char* entry = g_log[g_logCount++];
        size_t used = 0;
        entry[0] = '\0';
        Append(entry, &used, kCallNames[call]);
        for (int i = 0; i < nargs; ++i) {
            Append(entry, &used, " ");
            Append(entry, &used, args[i]);
        }
    }
    Fault& f = g_faults[call];
    if (f.count == 0) return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    --f.count;
    *prc = f.rc;
    // The last failure spent may have been the only thing armed; the flag then drops and calls
    // take the fast path again.
    Rearm();
    return true;
}

}  // namespace

const char* OsCallName(OsCall call) {
    return call >= 0 && call < OSCALL_COUNT ? kCallNames[call] : "?";
}

bool OsHookFireArmed(OsCall call, long* prc, const char* a, const char* b, const char* c) {
    const char* list[3] = {a, b, c};
    // Counted to the last text given, so a null before it still holds its place: null, "x", null
    // gives 2 and logs "(null) x".
    int n = c ? 3 : b ? 2 : a ? 1 : 0;
    return Fire(call, prc, list, n);
}

bool OsSysFaultArmed(OsCall call, int* err) {
    long rc;
    // With 0 the bare name is logged; with -1 the log is skipped, but a fault armed for the call
    // still applies.
    if (!Fire(call, &rc, nullptr, kCallLogged[call] ? 0 : -1)) return false;
    *err = static_cast<int>(rc);
    return true;
}

bool OsHookFireFormat(OsCall call, long* prc, const char* fmt, ...) {
    if (!g_osTestArmed.load(std::memory_order_acquire)) return false;
    char text[64];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return OsHookFire(call, prc, text);
}

void OsTestFail(OsCall call, unsigned nth, long rc, unsigned count) {
    if (call < 0 || call >= OSCALL_COUNT || call == OSCALL_DosExit) return;
    std::lock_guard<std::mutex> guard(g_lock);
    // Replaces what was armed for this call before. A count of 0 disarms it, and nth 0 acts like
    // 1.
    g_faults[call] = Fault{nth > 0 ? nth - 1 : 0, count, rc};
    Rearm();
}

unsigned OsTestFailsLeft(OsCall call) {
    if (call < 0 || call >= OSCALL_COUNT) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    return g_faults[call].count;
}

void OsTestRecord(bool on) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_recording = on;
    Rearm();
}

int OsTestLogCount() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_logCount;
}

const char* OsTestLogEntry(int i) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Points into the log itself, not a copy: the text lasts until a reset lets a new call reuse
    // the entry.
    return i >= 0 && i < g_logCount ? g_log[i] : "";
}

const char* OsTestLogJoined(char* buf, unsigned long cb, const char* prefix) {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t used = 0;
    if (cb == 0) return buf;
    buf[0] = '\0';
    for (int i = 0; i < g_logCount; ++i) {
        if (prefix && std::strncmp(g_log[i], prefix, std::strlen(prefix)) != 0) continue;
        int n = std::snprintf(buf + used, cb - used, "%s%s", used ? "\n" : "", g_log[i]);
        // n is the length wanted, not written: an entry that does not fit ends the join, its cut
        // beginning left in buf with a closing zero.
        if (n < 0 || used + static_cast<size_t>(n) >= cb) break;
        used += static_cast<size_t>(n);
    }
    return buf;
}

void OsTestReset() {
    std::lock_guard<std::mutex> guard(g_lock);
    for (Fault& f : g_faults) f = Fault{0, 0, 0};
    g_recording = false;
    g_logCount = 0;
    Rearm();
}

// Another thread of the parent may have held the lock at the fork, and nobody in the child could
// release it, so a new mutex is built in its place. Faults and log carry over.
void OsTestControlAfterForkChild() { new (&g_lock) std::mutex(); }

void OsClearEventTable();
void OsClearMutexTable();
void OsClearExitList();
void OsClearProfileTable();

void OsTestClearTables() {
    OsClearEventTable();
    OsClearMutexTable();
    OsClearExitList();
    OsClearProfileTable();
}

std::atomic<OsTestPointHook> g_osTestPoint{nullptr};
