// The session server's connections: the table of them, which of their
// regions are active, the budget of answers waiting for slow readers,
// and accepting and closing them. Only the loop's thread uses any of it.
//
// Invariants:
//  - Only active regions are looked at each round: one that has carried
//    nothing for kIdleRounds rounds is retired (its sleeping flag set, its
//    sequence read once more), so its client's next request comes with a
//    wake frame, which makes it active again. Before the loop sleeps every
//    active region is retired that way; idle connections cost a round
//    nothing.
//  - No descriptor that came from a client is closed on the loop's thread
//    (closer.h).
//  - Answers waiting for a slow reader hold the pool's copy of a long
//    value. Together they hold at most kPendingBudget bytes, or one answer
//    alone of any length: an answer that would go over is not sent, its
//    connection is closed (its caller answers as with no server).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/rexx_binding.h"
#include "call/result_string.h"
#include "session/server/loop.h"
#include "session/transport/region_layout.h"
#include "session/wire/decoder.h"
#include "session/wire/request_head.h"

// Connections served at once; more are closed at accept.
constexpr int kMaxConnections = 4096;

// One call's outcome: the code, and the result in the interpreter's
// 256 bytes or, for a long value, in the pool's storage.
struct Outcome {
    APIRET rc;
    RXSTRING result;
    size_t length;  // of the result to send: 0 unless rc is RC_OK
    char buffer[kResultBufferSize];
};
void OutcomeFree(Outcome* out);
// Whether the outcome's result is in the pool's storage.
inline bool OutcomeHeld(const Outcome& out) { return out.result.strptr != out.buffer; }

struct Connection {
    LoopFile file;   // first: the loop's callback finds the connection by it
    pid_t peer;
    RequestDecoder decoder;
    Region region;
    uint32_t last;   // the last request taken from the region
    int offeredFd;   // a region's descriptor received, not yet adopted
    int index;       // in the table
    int active;      // among the active, or -1: the region is retired (or none)
    unsigned lastRound;  // the round it last carried a request
    uint64_t held;   // bytes of the pool's storage a waiting answer holds
    // An answer going out through the socket: its head and result, and how
    // many bytes of the whole (head, then data frames) have gone.
    bool sending;
    // An answer held until its turn is kept (keeping.h): the connection is
    // not read meanwhile.
    bool answerHeld;
    Outcome out;
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    uint64_t streamLength;
    uint64_t sent;
};

static_assert(offsetof(Connection, file) == 0, "the loop's callback finds the connection by its file");

// The listening socket, non-blocking; its connections' events go to proc.
bool ConnectionsListen(int listenFd, LoopFileProc proc);
int ConnectionCount();
// How many processes the connections come from.
unsigned long PeerProcessCount();
void ConnectionClose(Connection* c);
// The instance ended under the loop: every connection and the listening
// socket are shut at once (the clients see their ends), nothing else done.
void ConnectionsEndAll();

// The active regions.
extern Connection* g_active[kMaxConnections];
extern int g_activeCount;
// A region whose flag says "awake": looked at every round.
void Activate(Connection* c);
void Deactivate(Connection* c);
// The next round's number.
unsigned NextRound();
// Retires c's region when it has been idle for long, unless a request was
// published meanwhile; whether it was retired.
bool RetireIfIdle(Connection* c, unsigned round);
// Before the loop sleeps: every active region retired, or false when one
// has a request after all (those retired stay so: a wake frame brings them
// back).
bool RetireAll();

// The answer budget: an answer of length bytes of the pool's storage may
// wait for its reader.
bool PendingAdmits(uint64_t length);
// c's answer (c->sending) waits, then no longer.
void PendingStart(Connection* c);
void PendingEnd(Connection* c);
