// A connection of a command's own to a session's server, one request at a
// time, every wait bounded by the session bound: what zoder-session's
// commands talk through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/rexx_binding.h"
#include "session/client/connect.h"

struct BlockingConnection {
    int fd;
    bool lost;  // the session stopped answering: every later call fails
};

// Opens c to the session socket at path (SessionConnect); c->fd is -1
// unless kConnectOk. *peerPid as SessionConnect gives it.
SessionConnectEnd BlockingOpen(const char* path, BlockingConnection* c, pid_t* peerPid);
void BlockingClose(BlockingConnection* c);

// One request over the socket and its answer: sent whole, let go once the
// server says it holds it, then the answer waited for as long as the
// connection lives. *rc and the answer's bytes (none longer than
// maxAnswer is taken). False, and c->lost: the session did not answer
// within the bound, closed, or answered out of form.
bool BlockingCall(BlockingConnection* c, unsigned kind, ULONG argc, const RXSTRING* argv, uint64_t maxAnswer,
                  uint32_t* rc, std::string* answer);

// A control request (kControl*) and its answer: *rc, and its text (at most
// kControlMaxText bytes; cut to size - 1) ending in a zero byte. False:
// no answer of that form.
constexpr uint64_t kControlMaxText = 256;
bool BlockingControl(BlockingConnection* c, unsigned op, uint32_t* rc, char* text, size_t size);
