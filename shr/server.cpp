// Variable server: start on first use, the parked exit handler that serves
// requests, the client side of the hand-off, and the teardown at exit.
#include "shr/server.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "frame/frame.h"
#include "platform/os_services.h"

std::atomic<TID> tidServer{0};
std::atomic<HEV> hevRequest{0};
std::atomic<HEV> hevDone{0};
std::atomic<HMTX> hmtxRequest{0};

namespace {

// Request slot and the pool's latest return value, shared between the
// holder of hmtxRequest and the server; the events order every access. They
// live beside the request and the done event, in the events' own cache line,
// so that each crosses between the processors with the post it goes with.
EventCompanion g_spareSlots[2];  // until the events exist (and after a failed start)
EventCompanion* g_requestSlot = &g_spareSlots[0];  // pshvRequest
EventCompanion* g_answerSlot = &g_spareSlots[1];   // ulPoolRc

// What callers learn about the server beyond the events: a failed start is
// final, and every caller, present and later, is told so instead of waiting.
enum ServerState { kNone, kServing, kFailed };
std::atomic<int> g_state{kNone};

const char kExitName[] = "ZodErShrHandler";
char kProgramText[] = "exit\r\n";
char kProgramArg[] = "Test";
char kProgramName[] = "noname";
unsigned char g_userArea[8];  // registered with the exit, never read

// Marks the start failed and lets every thread waiting for readiness go on.
void FailStart() {
    g_state.store(kFailed, std::memory_order_release);
    DosPostEventSem(hevReady);
}

// Only the teardown at process end closes the request events. A thread that
// finds one gone mid-exchange waits here for the end: the server may still
// be using the request block on the client's stack, so the client must not
// return, and the server must not go round again.
[[noreturn]] void ParkUntilProcessEnd() {
    for (;;) pause();
}

APIRET StartFailed(APIRET rc) {
    FailStart();
    return rc;
}

// Waits on an event until it is posted. A wait that returns early is
// repeated: the block it guards must not be given up while the other side
// may still use it. false only for a handle closed under us (process end).
bool WaitPosted(HEV hev) {
    for (;;) {
        APIRET rc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
        if (rc == NO_ERROR) return true;
        if (rc == ERROR_INVALID_HANDLE) return false;
    }
}

void ServerThread(ULONG) {
    APIRET rc = RxiRegisterExitExe(kExitName, ZodErShrHandler, g_userArea);
    if (rc != 0) {
        std::fprintf(stderr, "RexRegisterExitExe returned %d\n", static_cast<int>(rc));
        DosExit(EXIT_PROCESS, 1);
    }
    RXSTRING arg;
    MAKERXSTRING(arg, kProgramArg, 4);
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], kProgramText, 6);
    MAKERXSTRING(instore[1], nullptr, 0);
    RXSYSEXIT exits[2];
    exits[0].sysexit_name = const_cast<char*>(kExitName);
    exits[0].sysexit_code = RXTER;
    exits[1].sysexit_name = nullptr;
    exits[1].sysexit_code = RXENDLST;
    SHORT programRc = 0;
    char resultBuffer[256];
    RXSTRING result;
    MAKERXSTRING(result, resultBuffer, sizeof resultBuffer);
    rc = RxiStart(1, &arg, kProgramName, instore, nullptr, RXCOMMAND, exits, &programRc, &result);
    if (rc != 0) {
        std::fprintf(stderr, "RexxStart returned %d\n", static_cast<int>(rc));
        DosExit(EXIT_PROCESS, 1);
    }
    // Only after the handler gave up: the instance has ended, nothing serves.
    FailStart();
}

}  // namespace

LONG ZodErShrHandler(LONG, LONG, PEXIT) {
    APIRET rc = DosPostEventSem(hevReady);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "DosPostEventSem returned %d\n", static_cast<int>(rc));
        FailStart();
        return RXEXIT_HANDLED;
    }
    g_state.store(kServing, std::memory_order_release);
    for (;;) {
        if (!WaitPosted(hevRequest)) ParkUntilProcessEnd();
        g_answerSlot->value =
            RxiVariablePool(static_cast<PSHVBLOCK>(g_requestSlot->pointer));
        ULONG postCount;
        DosResetEventSem(hevRequest, &postCount);
        DosPostEventSem(hevDone);
    }
}

APIRET StartServer() {
    // A failed start is final: the request semaphores or the thread could
    // not be had, and trying again from every call would only repeat it.
    if (g_state.load(std::memory_order_acquire) == kFailed) return START_THREAD_FAILED;
    APIRET rc = DosRequestMutexSem(hmtxStart, SEM_IMMEDIATE_RETURN);
    if (rc == ERROR_TIMEOUT) {
        DosWaitEventSem(hevReady, SEM_INDEFINITE_WAIT);
        return 0;
    }
    if (rc != NO_ERROR) return rc;
    if (tidServer.load(std::memory_order_acquire) != 0) return 0;  // started earlier by us

    HEV hevD, hevR;
    HMTX hmtx;
    if (DosCreateEventSem(nullptr, &hevD, 0, false) != NO_ERROR) return StartFailed(START_SEM_FAILED);
    hevDone.store(hevD);
    if (DosCreateEventSem(nullptr, &hevR, 0, false) != NO_ERROR) return StartFailed(START_SEM_FAILED);
    hevRequest.store(hevR);
    if (DosCreateMutexSem(nullptr, &hmtx, 0, false) != NO_ERROR) return StartFailed(START_SEM_FAILED);
    hmtxRequest.store(hmtx);
    g_requestSlot = OsEventCompanion(hevR);
    g_answerSlot = OsEventCompanion(hevD);
    TID tid = 0;
    if (DosCreateThread(&tid, ServerThread, 0, CREATE_READY, kServerStackSize) != NO_ERROR)
        return StartFailed(START_THREAD_FAILED);
    tidServer.store(tid, std::memory_order_release);
    DosWaitEventSem(hevReady, SEM_INDEFINITE_WAIT);
    return 0;
}

// Waits until a started server has become ready or failed; true when it
// serves requests. Does not start one.
static bool ServerServing() {
    int state = g_state.load(std::memory_order_acquire);
    if (state == kServing) return true;
    if (state == kFailed) return false;
    // Not started: neither an id nor a post of hevReady. The new thread may
    // post before its starter has stored the id, so a post alone counts too.
    if (tidServer.load(std::memory_order_acquire) == 0 &&
        DosWaitEventSem(hevReady, SEM_IMMEDIATE_RETURN) != NO_ERROR)
        return false;
    // Started, not yet ready: wait for the handler's word either way.
    if (!WaitPosted(hevReady)) return false;
    // hevReady is posted just before the state is stored; wait out that gap.
    while ((state = g_state.load(std::memory_order_acquire)) == kNone) sched_yield();
    return state == kServing;
}

bool RequestBegin(PSHVBLOCK pshv) {
    if (!ServerServing()) return false;
    if (DosRequestMutexSem(hmtxRequest, SEM_INDEFINITE_WAIT) != NO_ERROR) return false;
    g_requestSlot->pointer = pshv;
    return true;
}

bool RequestExchange() {
    ULONG postCount;
    DosResetEventSem(hevDone, &postCount);
    if (DosPostEventSem(hevRequest) != NO_ERROR) return false;  // nothing handed over
    if (!WaitPosted(hevDone)) ParkUntilProcessEnd();  // handed over: never give it up
    return true;
}

ULONG RequestPoolRc() { return g_answerSlot->value; }

void RequestEnd() { DosReleaseMutexSem(hmtxRequest); }

void CloseServer() {
    if (tidServer.load(std::memory_order_acquire) == 0) return;
    // A waiter on these (the parked server) makes a close answer busy and
    // leave it intact; nothing is waited for.
    DosCloseEventSem(hevDone);
    DosCloseEventSem(hevRequest);
    DosCloseMutexSem(hmtxRequest);
    hmtxRequest.store(0);
    hevRequest.store(0);
    hevDone.store(0);
    tidServer.store(0, std::memory_order_release);
}

void ServerTestReset() {
    tidServer.store(0);
    hevRequest.store(0);
    hevDone.store(0);
    hmtxRequest.store(0);
    g_requestSlot = &g_spareSlots[0];
    g_answerSlot = &g_spareSlots[1];
    g_state.store(kNone);
}
