// The commands' client: plain blocking sends and receives on a connection
// whose every wait the session bound ends.
#include "session/client/blocking_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_syscall.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"

namespace {

// A send may take only part of the buffer, so the loop advances until n bytes are gone. On false
// an unknown part may already be on the wire, which is why callers give the connection up instead
// of sending again.
bool SendAll(BlockingConnection* c, const void* p, size_t n) {
    const char* at = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t sent = os::Send(c->fd, at, n, MSG_NOSIGNAL);
        if (sent < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        if (sent <= 0) return false;
        at += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// patient: the bound waited out as long as the connection lives (the
// answer to a request the server has taken).
bool ReceiveAll(BlockingConnection* c, void* p, size_t n, bool patient = false) {
    // Bytes that arrived before an interruption or an expired wait stay counted in at and n, so a
    // retry resumes in mid-buffer.
    char* at = static_cast<char*>(p);
    while (n > 0) {
        ssize_t got = os::Recv(c->fd, at, n, 0);
        if (got < 0) {
            OsSysOutcome why = OsSysClassify(errno);
            if (why == kSysInterrupted || (patient && why == kSysWouldBlock)) continue;
        }
        // Zero means the peer closed; even a patient read ends there.
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The next frame's header that is not a wake frame (those come between
// answers).
bool NextHeader(BlockingConnection* c, bool patient, unsigned char* frame, unsigned char* type, uint32_t* payload) {
    do {
        // A wake frame that carries a payload leaves the loop too, and fails the caller's check of
        // the type.
        if (!ReceiveAll(c, frame, kFrameHeaderSize, patient) || !FrameHeaderGet(frame, type, payload)) return false;
    } while (*type == kFrameWake && *payload == 0);
    return true;
}

}  // namespace

SessionConnectEnd BlockingOpen(const char* path, BlockingConnection* c, pid_t* peerPid) {
    c->lost = false;
    return SessionConnect(path, false, &c->fd, peerPid);
}

void BlockingClose(BlockingConnection* c) {
    if (c->fd >= 0) os::Close(c->fd);
    // With -1 stored, a second close does nothing.
    c->fd = -1;
}

bool BlockingCall(BlockingConnection* c, unsigned kind, ULONG argc, const RXSTRING* argv, uint64_t maxAnswer,
                  uint32_t* rc, std::string* answer) {
    if (c->lost) return false;
    unsigned char head[kMaxRequestHeadSize];
    size_t headSize = RequestHeadPut(head, kind, argc, argv);
    bool ok = SendAll(c, head, headSize);
    for (ULONG i = 0; ok && i < argc; ++i) {
        // An argument of kMaxFramePayload + 1 bytes goes out as two data frames, the second
        // holding 1 byte; an empty one sends no frame, its length being in the request head.
        for (uint64_t at = 0; ok && at < argv[i].strlength; at += kMaxFramePayload) {
            uint64_t n = argv[i].strlength - at < kMaxFramePayload ? argv[i].strlength - at : kMaxFramePayload;
            unsigned char frame[kFrameHeaderSize];
            FrameHeaderPut(frame, kFrameData, static_cast<uint32_t>(n));
            ok = SendAll(c, frame, sizeof frame) && SendAll(c, argv[i].strptr + at, static_cast<size_t>(n));
        }
    }
    unsigned char frame[kFrameHeaderSize + kAnswerHeadPayload];
    unsigned char type = 0;
    uint32_t payload = 0;
    // Within the bound the server says it holds the request; let go, it
    // runs, and its answer is waited for (session/wire/frame.h).
    ok = ok && NextHeader(c, false, frame, &type, &payload) && type == kFrameHeld && payload == 0;
    FrameHeaderPut(frame, kFrameGo, 0);
    ok = ok && SendAll(c, frame, kFrameHeaderSize);
    // From here the reads are patient: the request has been let go, so an expired wait no longer
    // means that it will not run.
    ok = ok && NextHeader(c, true, frame, &type, &payload) && type == kFrameAnswer &&
         payload == kAnswerHeadPayload && ReceiveAll(c, frame + kFrameHeaderSize, kAnswerHeadPayload, true);
    // The answer head holds a 4-byte return code, then the 8-byte length.
    uint64_t length = ok ? GetU64(frame + kFrameHeaderSize + 4) : 0;
    // Set before the data is read, so *rc may have changed even when the call returns false.
    if (ok) *rc = GetU32(frame + kFrameHeaderSize);
    answer->clear();
    ok = ok && length <= maxAnswer;
    while (ok && answer->size() < length) {
        // A frame without bytes would make no progress, and one longer than the rest would overrun
        // the announced length. With length 10 and 6 bytes held, at most 4 more are accepted.
        ok = ReceiveAll(c, frame, kFrameHeaderSize, true) && FrameHeaderGet(frame, &type, &payload) &&
             type == kFrameData && payload > 0 && payload <= length - answer->size();
        if (!ok) break;
        size_t at = answer->size();
        answer->resize(at + payload);
        ok = ReceiveAll(c, &(*answer)[at], payload, true);
    }
    // After a failure unread bytes may remain in the stream and would pass for the next answer, so
    // only BlockingOpen clears the mark.
    if (!ok) c->lost = true;
    return ok;
}

bool BlockingControl(BlockingConnection* c, unsigned op, uint32_t* rc, char* text, size_t size) {
    unsigned char request[kFrameHeaderSize + 1];
    FrameHeaderPut(request, kFrameControl, 1);
    request[kFrameHeaderSize] = static_cast<unsigned char>(op);
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    unsigned char type = 0;
    uint32_t payload = 0;
    bool ok = SendAll(c, request, sizeof request) && ReceiveAll(c, head, sizeof head) &&
              FrameHeaderGet(head, &type, &payload) && type == kFrameAnswer && payload == kAnswerHeadPayload;
    uint64_t length = ok ? GetU64(head + kFrameHeaderSize + 4) : 0;
    // Checked before the read, because the text goes into a fixed buffer of that size.
    ok = ok && length <= kControlMaxText;
    char body[kControlMaxText];
    if (ok && length > 0) {
        unsigned char frame[kFrameHeaderSize];
        // The text must come as one frame of exactly the announced length; with length 0 no data
        // frame is read.
        ok = ReceiveAll(c, frame, sizeof frame) && FrameHeaderGet(frame, &type, &payload) && type == kFrameData &&
             payload == length && ReceiveAll(c, body, static_cast<size_t>(length));
    }
    if (!ok) {
        c->lost = true;
        return false;
    }
    *rc = GetU32(head + kFrameHeaderSize);
    // size must be at least 1, for the zero byte. A text of 10 bytes with size 8 gives n = 7, and
    // the zero goes to text[7].
    size_t n = static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
    std::memcpy(text, body, n);
    text[n] = '\0';
    return true;
}
