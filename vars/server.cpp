// Variable server: start on first use, the parked exit handler that serves
// requests, the client side of the hand-off, and the teardown at exit.
#include "vars/server.h"

#include <sched.h>
#include <signal.h>

#include <cstdio>

#include "call/process_end.h"
#include "platform/os_futex.h"
#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/test_control.h"
#include "platform/os_syscall.h"
#include "platform/timing_policy.h"
#include "vars/parked_instance.h"
#include "vars/pool_request.h"

HandOff g_serverHandOff;
std::atomic<TID> tidServer{0};
HMTX hmtxStart = 0;
HEV hevReady = 0;

bool ServerMakeLatch() {
    hmtxStart = 0;
    hevReady = 0;
    return DosCreateMutexSem(nullptr, &hmtxStart, 0, false) == NO_ERROR &&
           DosCreateEventSem(nullptr, &hevReady, 0, false) == NO_ERROR;
}

namespace {

std::atomic<int> g_life{kNotStarted};
// The request the handler is executing (server thread only), so that an
// instance that dies inside it can still answer its client.
void* g_inFlight = nullptr;

const char kExitName[] = "ZodErShrHandler";
char kProgramArg[] = "Test";
char kProgramName[] = "noname";
unsigned char g_userArea[8];  // registered with the exit, never read
void (*g_poolLoop)() = nullptr;
void (*g_poolLoopEnded)() = nullptr;

// The starting instance sets handlers for these for the whole process, and
// the one for SIGHUP jumps (longjmp) out of whatever the thread it lands on
// runs: the host's are noted before the server thread starts (which orders
// them before its reads) and put back by it once the instance is set up.
const int kInstanceSignals[] = {SIGHUP, SIGINT, SIGTERM};
struct sigaction g_hostActions[3];
bool g_hostActionNoted[3];

void NoteHostActions() {
    for (int i = 0; i < 3; ++i)
        g_hostActionNoted[i] = os::SignalAction(kInstanceSignals[i], nullptr, &g_hostActions[i]) == 0;
}

void PutBackHostActions() {
    for (int i = 0; i < 3; ++i)
        if (g_hostActionNoted[i]) os::SignalAction(kInstanceSignals[i], &g_hostActions[i], nullptr);
    for (bool& noted : g_hostActionNoted) noted = false;
}

// The moves the lifecycle may make (the fork child's reset and the tests'
// aside): not started -> starting -> serving -> failed, starting -> failed,
// and any -> closed.
bool LifeMayMove(int from, int to) {
    if (to == kClosed) return from >= kNotStarted && from <= kClosed;
    return (from == kNotStarted && to == kStarting) || (from == kStarting && to == kServing) ||
           (from == kStarting && to == kFailed) || (from == kServing && to == kFailed);
}

// Moves the lifecycle from `from` to `to`; false when it was elsewhere (the
// teardown, say, got there first).
bool Move(int from, int to) {
    ZODER_CHECK(LifeMayMove(from, to), "the server's life moved where it may not");
    return g_life.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// A start that failed, or an instance that ended: final. Everyone waiting
// for readiness is let go, and finds the state.
void FailStart() {
    if (!Move(kStarting, kFailed)) Move(kServing, kFailed);
    DosPostEventSem(hevReady);
}

APIRET StartFailed(APIRET rc) {
    FailStart();
    return rc;
}

// Whether a start failed by not ending in time: its thread may then still be
// inside the interpreter, which holds a lock of its own for part of a start.
std::atomic<bool> g_startTimedOut{false};

// Waits until the server leaves "starting", for at most kServerStartNanos
// of this caller's own waiting; the state it left for. A start still under
// way then has failed, for every caller from now on (its thread, should it
// reach the exit handler later, finds the state moved and serves nothing).
// The wait goes in slices, and a slice counts for no more than it asked:
// one that took longer was stopped (the process, by SIGSTOP, say), and so
// was the start.
int AwaitStartEnd() {
    uint64_t waited = 0;
    for (;;) {
        int life = g_life.load(std::memory_order_acquire);
        if (life != kStarting) return life;
        if (waited >= timing::kServerStartNanos) {
            // Noted first: a failed state with the note came from here.
            g_startTimedOut.store(true, std::memory_order_release);
            if (Move(kStarting, kFailed)) DosPostEventSem(hevReady);
            continue;
        }
        uint64_t slice = timing::kServerStartNanos - waited;
        if (slice > timing::kServerStartSliceNanos) slice = timing::kServerStartSliceNanos;
        uint64_t before = os::MonotonicNanos();
        APIRET rc = DosWaitEventSem(hevReady, static_cast<ULONG>((slice + timing::kNanosPerMilli - 1) /
                                                                 timing::kNanosPerMilli));
        uint64_t took = os::MonotonicNanos() - before;
        waited += took < slice ? took : slice;
        if (rc == ERROR_INVALID_HANDLE) return life;
        // Every way out of "starting" stores the state, then posts hevReady;
        // a post seen before its store (should the order ever change) is
        // waited out instead of taken for a failure.
        if (rc == NO_ERROR)
            while (g_life.load(std::memory_order_acquire) == kStarting) os::Yield();
    }
}

// True when the server serves, once a start under way has ended.
bool WaitServing() { return AwaitStartEnd() == kServing; }

// Stands for "no request": a host thread's end that begins the watch of the
// process end wakes the server with it, so that its waits become timed.
char g_nudge;
// The server thread waits in AwaitRequest (or is about to): a nudge now
// reaches it. Before that it reads the watch state itself.
std::atomic<bool> g_awaiting{false};

// The next request for the server. While the process end is watched, the
// wait is timed and each timeout is one look at what is left of the process.
void* AwaitRequest() {
    for (;;) {
        if (!ProcessEndWatching()) return HandOffAwait(&g_serverHandOff);
        bool timedOut = false;
        void* request = HandOffAwaitFor(&g_serverHandOff,
                                        static_cast<ULONG>(timing::kProcessEndPollNanos /
                                                           timing::kNanosPerMilli),
                                        &timedOut);
        if (!timedOut) return request;
        ProcessEndCheck();
    }
}

// After the instance has ended: the thread stays, so that the process end
// is still watched and a request that passed the state check just before
// the end (the state now stops every later one) is answered as failed
// instead of waited for in vain.
[[noreturn]] void RefuseUntilProcessEnd() {
    g_awaiting.store(true, std::memory_order_seq_cst);
    for (;;) {
        void* request = AwaitRequest();
        if (request == nullptr) HandOffParkUntilProcessEnd();  // the event is gone
        HandOffReply(&g_serverHandOff, request == &g_nudge ? 0 : RXSHV_MEMFL);
    }
}

void ServerThread(ULONG) {
    ProcessEndPrepare();
    OsTestAt(OSPOINT_ServerStarting, 0);
    APIRET rc = RxiRegisterExitExe(kExitName, ZodErShrHandler, g_userArea);
    if (rc != 0) {
        std::fprintf(stderr, "RexRegisterExitExe returned %d\n", static_cast<int>(rc));
        DosExit(EXIT_PROCESS, 1);
    }
    RXSTRING arg;
    MAKERXSTRING(arg, kProgramArg, 4);
    rc = ParkedInstanceRun(kExitName, kProgramName, 1, &arg);
    PutBackHostActions();  // an instance that ended before its exit ran
    bool served = g_life.load(std::memory_order_acquire) != kStarting;
    if (rc != 0) {
        std::fprintf(stderr, "RexxStart returned %d\n", static_cast<int>(rc));
        // The instance never ran: the process cannot have shared variables.
        if (!served) DosExit(EXIT_PROCESS, 1);
    }
    // The instance has ended: nothing serves from now on. A request it died
    // in (the interpreter ran out of memory inside the pool) is answered as
    // failed, after the state says so, so that the next holder of the
    // request mutex finds it.
    FailStart();
    if (g_poolLoop != nullptr) {
        if (g_poolLoopEnded != nullptr) g_poolLoopEnded();
        return;
    }
    if (g_inFlight != nullptr) {
        g_inFlight = nullptr;
        HandOffReply(&g_serverHandOff, RXSHV_MEMFL);
    }
    RefuseUntilProcessEnd();
}

}  // namespace

ServerLife ServerState() { return static_cast<ServerLife>(g_life.load(std::memory_order_acquire)); }

LONG ZodErShrHandler(LONG, LONG, PEXIT) {
    PutBackHostActions();
    // The state is stored before the post, so a thread the post releases
    // reads it.
    bool serving = Move(kStarting, kServing);
    APIRET rc = DosPostEventSem(hevReady);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "DosPostEventSem returned %d\n", static_cast<int>(rc));
        FailStart();
        return RXEXIT_HANDLED;
    }
    // Closed while it was starting, or failed for not ending in time:
    // serve nothing, keep the instance (and refuse, and watch the process
    // end, as after any failure).
    if (!serving) {
        if (ServerState() == kFailed && g_poolLoop == nullptr) RefuseUntilProcessEnd();
        HandOffParkUntilProcessEnd();
    }
    if (g_poolLoop != nullptr) {
        g_poolLoop();
        HandOffParkUntilProcessEnd();
    }
    g_awaiting.store(true, std::memory_order_seq_cst);
    for (;;) {
        void* request = AwaitRequest();
        if (request == nullptr) HandOffParkUntilProcessEnd();  // the event is gone
        if (request == &g_nudge) {
            HandOffReply(&g_serverHandOff, 0);
            continue;
        }
        g_inFlight = request;
        ULONG poolRc = ShrExecute(static_cast<PSHVBLOCK>(request));
        g_inFlight = nullptr;
        HandOffReply(&g_serverHandOff, poolRc);
    }
}

void ServerWatchEnd() {
    // The watch state was stored before this load, and the server stores
    // g_awaiting before it reads that state: one of the two sees the other.
    // The session server's loop does not wait on the hand-off.
    if (g_poolLoop != nullptr || !g_awaiting.load(std::memory_order_seq_cst)) return;
    // Also after the instance ended, or the teardown: the thread then
    // refuses, or still serves, and answers this too.
    if (!HandOffBegin(&g_serverHandOff, &g_nudge)) return;
    HandOffExchange(&g_serverHandOff);
    HandOffEnd(&g_serverHandOff);
}

void ServerSetPoolLoop(void (*loop)(), void (*ended)()) {
    g_poolLoop = loop;
    g_poolLoopEnded = ended;
}

APIRET StartServer() {
    int life = g_life.load(std::memory_order_acquire);
    if (life == kServing) return 0;
    if (life == kFailed) return START_THREAD_FAILED;  // final: no retry
    if (life == kClosed) return START_CLOSED;
    APIRET rc = DosRequestMutexSem(hmtxStart, SEM_IMMEDIATE_RETURN);
    if (rc == ERROR_TIMEOUT) {
        // Another thread owns the latch: it starts, or started, the server,
        // and posts hevReady on leaving "starting", whichever way.
        HandOffWaitPosted(hevReady);
        return 0;
    }
    if (rc != NO_ERROR) return rc;
    // The latch is ours for good; only the first pass through here starts.
    int expect = kNotStarted;
    ZODER_CHECK(LifeMayMove(expect, kStarting), "the server started from where it may not");
    if (!g_life.compare_exchange_strong(expect, kStarting, std::memory_order_acq_rel)) {
        // Closed before the start (the end came first): those waiting on
        // the latch are let go too.
        DosPostEventSem(hevReady);
        if (expect == kServing) return 0;
        return expect == kClosed ? START_CLOSED : START_THREAD_FAILED;
    }
    if (HandOffCreate(&g_serverHandOff) != NO_ERROR) return StartFailed(START_SEM_FAILED);
    TID tid = 0;
    NoteHostActions();
    if (DosCreateThread(&tid, ServerThread, 0, CREATE_READY, kServerStackSize) != NO_ERROR)
        return StartFailed(START_THREAD_FAILED);
    tidServer.store(tid, std::memory_order_release);
    WaitServing();
    return 0;
}

bool RequestBegin(PSHVBLOCK pshv) {
    if (!WaitServing()) return false;
    if (!HandOffBegin(&g_serverHandOff, pshv)) return false;
    // The server may have ended, or the end begun, while this thread queued.
    if (g_life.load(std::memory_order_acquire) != kServing) {
        HandOffEnd(&g_serverHandOff);
        return false;
    }
    return true;
}

bool RequestExchange() { return HandOffExchange(&g_serverHandOff); }

ULONG RequestPoolRc() { return HandOffAnswer(&g_serverHandOff); }

void RequestEnd() { HandOffEnd(&g_serverHandOff); }

void CloseServer() {
    int before = g_life.exchange(kClosed, std::memory_order_acq_rel);
    ZODER_CHECK(LifeMayMove(before, kClosed), "the server closed from no known life");
    // Threads still waiting for a start are let go; they find it closed.
    if (before == kStarting) DosPostEventSem(hevReady);
    // The hand-off stays as it is, for the life of the process: callers
    // that passed the state check before this (waiting for the request
    // mutex, or for an answer) keep using its handles, get their answer
    // from the server, which still runs, and release the mutex; each next
    // one finds the state closed and is answered at once. Closed or
    // forgotten handles would leave them waiting for ever.
}

void ServerForkPrepare() {
    // A child forked while a start is under way could find the
    // interpreter's lock held for ever: the fork waits for the start to
    // end, as a caller does.
    AwaitStartEnd();
}

void ServerAfterForkChild() {
    g_awaiting.store(false);
    HandOffForget(&g_serverHandOff);
    tidServer.store(0);
    g_inFlight = nullptr;
    ShrForgetTails();  // the child's pool starts empty
    // A child forked during the end stays closed; one forked after a start
    // that did not end in time gets no server (the interpreter's lock may
    // be held for ever in it). Any other starts anew.
    int life = g_life.load();
    if (life == kClosed) return;
    if (life == kFailed && g_startTimedOut.load()) return;
    g_startTimedOut.store(false);
    g_life.store(kNotStarted);
}

void ServerTestReset() {
    hmtxStart = 0;
    hevReady = 0;
    ShrTestFailRoom(0);
    ShrTestSkipRoom(false);
    ShrForgetTails();
    HandOffForget(&g_serverHandOff);
    g_serverHandOff.requestSlot = nullptr;
    g_serverHandOff.answerSlot = nullptr;
    g_awaiting.store(false);
    tidServer.store(0);
    g_inFlight = nullptr;
    g_startTimedOut.store(false);
    g_life.store(kNotStarted);
}

const LifecycleRow kServerRow = {"variable server", ServerForkPrepare, nullptr, ServerAfterForkChild,
                                 CloseServer,       ServerWatchEnd,    ServerTestReset};
