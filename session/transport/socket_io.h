// Socket reads and writes of the session's frames, both sides.
#pragma once

#include <cstddef>

#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "session/wire/frame.h"

// Each side's send buffer (SO_SNDBUF, which the kernel doubles): room for
// a whole frame of the bound, so that a long value does not wait on the
// reader every 200 KiB.
constexpr int kSocketSendBuffer = static_cast<int>(kMaxFramePayload);

// recv for the next message of the other side: with more than one CPU to
// run on, polls for a short while before it sleeps, since waking a sleeping
// thread costs more here than the other side's work; then blocks.
ssize_t ReceiveSoon(int fd, void* buf, size_t n);

// Sends the gathered buffers whole, going on where a short send stopped
// (the vector is used up). 0, or the errno that stopped it; *sentAny says
// whether any byte went out before that.
int SessionSendAll(int fd, iovec* iov, size_t count, bool* sentAny);
// Moves the message's buffers past the sent bytes (whole buffers dropped).
void SessionIovAdvance(msghdr* msg, size_t sent);
