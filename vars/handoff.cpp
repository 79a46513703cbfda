/*
 * Passes one request address at a time from a client thread to a server thread, and a ULONG answer
 * back, using two event semaphores and a mutex. The client calls begin, exchange, answer and end
 * in that order; the server loops over await and reply. Request and answer are plain words, so
 * storing before each post and reading after each wait is what orders them.
 */
#include "vars/handoff.h"

#include "platform/os_syscall.h"

namespace {
// Where the slots point before the events exist: a request then never
// reaches anyone, but the pointers are always valid.
EventCompanion g_spare[2];

EventCompanion* RequestSlot(HandOff* h) { return h->requestSlot ? h->requestSlot : &g_spare[0]; }
EventCompanion* AnswerSlot(const HandOff* h) { return h->answerSlot ? h->answerSlot : &g_spare[1]; }
}  // namespace

bool HandOffWaitPosted(HEV hev) {
    for (;;) {
        // Any other code goes round again, so a wait cut short is not mistaken for a post.
        APIRET rc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
        if (rc == NO_ERROR) return true;
        if (rc == ERROR_INVALID_HANDLE) return false;
    }
}

void HandOffParkUntilProcessEnd() {
    for (;;) os::Pause();
}

APIRET HandOffCreate(HandOff* h) {
    HEV hevD = 0, hevR = 0;
    HMTX hmtx = 0;
    APIRET rc = DosCreateEventSem(nullptr, &hevD, 0, false);
    if (rc != NO_ERROR) return rc;
    h->hevDone.store(hevD);
    rc = DosCreateEventSem(nullptr, &hevR, 0, false);
    if (rc != NO_ERROR) return rc;
    h->hevRequest.store(hevR);
    rc = DosCreateMutexSem(nullptr, &hmtx, 0, false);
    if (rc != NO_ERROR) return rc;
    h->hmtxRequest.store(hmtx);
    // Reached only when all three semaphores exist: after an earlier failure the slots keep what
    // they held, null on a first try.
    h->requestSlot = OsEventCompanion(hevR);
    h->answerSlot = OsEventCompanion(hevD);
    return NO_ERROR;
}

void HandOffClose(HandOff* h) {
    DosCloseEventSem(h->hevDone.load());
    DosCloseEventSem(h->hevRequest.load());
    DosCloseMutexSem(h->hmtxRequest.load());
    HandOffForget(h);
}

void HandOffForget(HandOff* h) {
    // The slots stay: a server still parked may read them, and they point
    // into the event table, which never goes away.
    h->hmtxRequest.store(0);
    h->hevRequest.store(0);
    h->hevDone.store(0);
}

bool HandOffBegin(HandOff* h, void* request) {
    if (DosRequestMutexSem(h->hmtxRequest.load(std::memory_order_acquire), SEM_INDEFINITE_WAIT) !=
        NO_ERROR)
        return false;
    RequestSlot(h)->pointer = request;
    return true;
}

bool HandOffExchange(HandOff* h) {
    ULONG postCount;
    // Clears the post left by the previous exchange; otherwise the wait below could end at once
    // and the old answer be read.
    DosResetEventSem(h->hevDone.load(std::memory_order_relaxed), &postCount);
    if (DosPostEventSem(h->hevRequest.load(std::memory_order_relaxed)) != NO_ERROR)
        return false;  // nothing handed over
    if (!HandOffWaitPosted(h->hevDone.load(std::memory_order_relaxed)))
        HandOffParkUntilProcessEnd();  // handed over: never give it up
    return true;
}

ULONG HandOffAnswer(const HandOff* h) { return AnswerSlot(h)->value; }

void HandOffEnd(HandOff* h) { DosReleaseMutexSem(h->hmtxRequest.load(std::memory_order_relaxed)); }

void* HandOffAwait(HandOff* h) {
    if (!HandOffWaitPosted(h->hevRequest.load(std::memory_order_relaxed))) return nullptr;
    return RequestSlot(h)->pointer;
}

void* HandOffAwaitFor(HandOff* h, ULONG ms, bool* timedOut) {
    *timedOut = false;
    APIRET rc = DosWaitEventSem(h->hevRequest.load(std::memory_order_relaxed), ms);
    if (rc == NO_ERROR) return RequestSlot(h)->pointer;
    // Null with *timedOut still false tells the caller the event is gone, not that time ran out.
    if (rc == ERROR_INVALID_HANDLE) return nullptr;
    *timedOut = true;
    return nullptr;
}

void HandOffReply(HandOff* h, ULONG answer) {
    AnswerSlot(h)->value = answer;
    ULONG postCount;
    // Must come before the post: once released, the client side may post hevRequest again, and a
    // later reset would wipe out that request.
    DosResetEventSem(h->hevRequest.load(std::memory_order_relaxed), &postCount);
    DosPostEventSem(h->hevDone.load(std::memory_order_relaxed));
}
