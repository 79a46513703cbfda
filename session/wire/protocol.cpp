// Frame encoding and the server's request decoder.
#include "session/policy.h"
#include "session/wire/protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os_futex.h"
#include "platform/os_syscall.h"

void PutU32(unsigned char* out, uint32_t v) {
    // Shifting the value instead of copying its memory gives little-endian bytes on any host:
    // 0x00100000 goes out as 00 00 10 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutU64(unsigned char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetU32(const unsigned char* in) {
    uint32_t v = 0;
    // Runs from the most significant byte, in[3], down to in[0], undoing the order PutU32 wrote.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

uint64_t GetU64(const unsigned char* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

void FrameHeaderPut(unsigned char* out, unsigned char type, uint32_t payload) {
    out[0] = type;
    out[1] = out[2] = out[3] = 0;
    PutU32(out + 4, payload);
}

bool FrameHeaderGet(const unsigned char* in, unsigned char* type, uint32_t* payload) {
    if (in[1] != 0 || in[2] != 0 || in[3] != 0) return false;
    *type = in[0];
    *payload = GetU32(in + 4);
    return *payload <= kMaxFramePayload;
}

size_t RequestHeadPut(unsigned char* out, unsigned kind, ULONG argc, const RXSTRING* argv) {
    size_t payload = 2 + argc * kArgFieldSize;
    FrameHeaderPut(out, kFrameRequest, static_cast<uint32_t>(payload));
    unsigned char* p = out + kFrameHeaderSize;
    *p++ = static_cast<unsigned char>(kind);
    *p++ = static_cast<unsigned char>(argc);
    for (ULONG i = 0; i < argc; ++i) {
        // A null strptr marks an omitted argument. An empty string with a non-null pointer still
        // counts as present, with length 0.
        bool present = argv[i].strptr != nullptr;
        *p++ = present ? 1 : 0;
        PutU64(p, present ? argv[i].strlength : 0);
        p += 8;
    }
    return kFrameHeaderSize + payload;
}

void AnswerHeadPut(unsigned char* out, uint32_t rc, uint64_t length) {
    FrameHeaderPut(out, kFrameAnswer, static_cast<uint32_t>(kAnswerHeadPayload));
    PutU32(out + kFrameHeaderSize, rc);
    PutU64(out + kFrameHeaderSize + 4, length);
}

namespace {

// The head's form, whatever the kind's rules say of its arguments.
bool HeadForm(const unsigned char* p, uint32_t length, RequestHead* h) {
    if (length < 2) return false;
    h->kind = p[0];
    h->argc = p[1];
    // The bound on argc comes before the loop that fills the two-element arrays of h. The length
    // must match exactly: argc 2 needs 2 + 2 * 9 = 20 bytes, no more and no fewer.
    if ((h->kind != kRequestValue && h->kind != kRequestDrop && !VarsKindKnown(h->kind)) || h->argc > kMaxRequestArgs ||
        length != 2 + h->argc * kArgFieldSize)
        return false;
    h->total = 0;
    for (unsigned i = 0; i < h->argc; ++i) {
        const unsigned char* f = p + 2 + i * kArgFieldSize;
        if (f[0] > 1) return false;
        h->present[i] = f[0] == 1;
        h->length[i] = GetU64(f + 1);
        // An omitted argument may claim no bytes: they would count in total, while DecoderArgs
        // does not step over an omitted argument when it places the next one.
        if (h->length[i] >= kMaxArgLength || (!h->present[i] && h->length[i] != 0)) return false;
        h->total += h->length[i];
    }
    return true;
}

}  // namespace

bool RequestHeadParse(const unsigned char* p, uint32_t length, RequestHead* h) {
    return HeadForm(p, length, h) && VarsHeadValid(*h);
}

namespace {

// kDone marks a go, control or region frame already handed to the caller; the next DecoderFeed
// clears it through Restart.
enum Phase { kHeader, kHeadPayload, kDataPayload, kDone };

// Gives a present but empty argument a non-null pointer, so that it stays distinct from an omitted
// one.
char g_emptyArg[] = "";

// Room for the frame now arriving, grown at most to twice what has arrived
// plus the frame: never to what a head merely claims.
bool Reserve(RequestDecoder* d, uint64_t need) {
    if (need <= d->capacity) return true;
    uint64_t want = d->capacity * 2;
    if (want < need) want = need;
    // The cap cannot fall below need, because DecoderFeed has already checked the frame against
    // the bytes still due. With a capacity of 1 MiB, a need of 1.5 MiB and a total of 10 MiB the
    // buffer grows to 2 MiB; with a total of 1.75 MiB it grows to just that.
    if (want > d->total) want = d->total;
    // Where size_t is narrower than 64 bits, a size it cannot hold is refused here instead of
    // being cut down to a small allocation.
    if (want != static_cast<size_t>(want)) return false;
    void* p = std::realloc(d->data, static_cast<size_t>(want));
    // A failed realloc leaves the old block alone; d->data still owns it until DecoderFree.
    if (p == nullptr) return false;
    d->data = static_cast<char*>(p);
    d->capacity = static_cast<size_t>(want);
    return true;
}

// A finished request leaves no large buffer behind on an idle connection.
void Restart(RequestDecoder* d) {
    if (d->capacity > 64 * 1024) {
        std::free(d->data);
        d->data = nullptr;
        d->capacity = 0;
    }
    d->phase = kHeader;
    d->headerHave = 0;
    // Equal counts mean that no data is due, which is what lets DecoderFeed accept a new head
    // frame.
    d->total = d->received = 0;
}

// A refused request is held like any other, and refused at its go.
DecodeStatus Whole(const RequestDecoder*) { return kDecodeRequest; }

// Runs once the whole payload of a head, control or region frame is in d->head. DecoderFeed has
// already set the phase back to kHeader, so a request that still needs data simply goes on with
// the next frame header.
DecodeStatus HeadDone(RequestDecoder* d) {
    const unsigned char* p = d->head;
    if (d->frameType == kFrameControl) {
        if (d->frameLength != 1 || (p[0] != kControlStatus && p[0] != kControlStop && p[0] != kControlTurns))
            return kDecodeBad;
        d->controlOp = p[0];
        return kDecodeControl;
    }
    if (d->frameType == kFrameRegion) {
        if (d->frameLength != kRegionPayload) return kDecodeBad;
        d->regionSize = GetU64(p);
        return kDecodeRegion;
    }
    RequestHead h;
    if (!HeadForm(p, d->frameLength, &h)) return kDecodeBad;
    // Of a shell kind but against its rules: read whole, then refused.
    d->refused = !VarsHeadValid(h);
    d->kind = h.kind;
    d->argc = h.argc;
    for (unsigned i = 0; i < h.argc; ++i) {
        d->present[i] = h.present[i];
        d->length[i] = h.length[i];
    }
    d->total = h.total;
    d->received = 0;
    // A request whose arguments are all empty or omitted has no data frames, so it is whole as
    // soon as its head is.
    return d->total == 0 ? Whole(d) : kDecodeMore;
}

// n bytes of the current data frame have landed in data.
DecodeStatus DataTaken(RequestDecoder* d, size_t n) {
    d->frameHave += static_cast<uint32_t>(n);
    d->received += n;
    if (d->frameHave < d->frameLength) return kDecodeMore;
    // The phase goes back to kHeader even when the request is whole, since the next bytes are then
    // the header of its go frame.
    d->phase = kHeader;
    return d->received == d->total ? Whole(d) : kDecodeMore;
}

}  // namespace

// Overwrites the data pointer without freeing it, so it is for a decoder that owns no buffer yet;
// one that has been fed goes through DecoderFree.
void DecoderInit(RequestDecoder* d) {
    std::memset(d, 0, sizeof *d);
    d->phase = kHeader;
}

void DecoderFree(RequestDecoder* d) {
    std::free(d->data);
    DecoderInit(d);
}

// A state machine that can stop at any byte. A header split as 3 and 5 bytes is gathered in
// d->header over two feeds, and payloads resume at frameHave in the same way. It returns at the
// first status other than kDecodeMore, possibly with *used below n, and the caller must then pass
// the remaining bytes again.
DecodeStatus DecoderFeed(RequestDecoder* d, const unsigned char* in, size_t n, size_t* used) {
    // The reset waits for this call because the pointers from DecoderArgs reach into d->data while
    // the caller executes the request.
    if (d->phase == kDone) Restart(d);
    size_t at = 0;
    DecodeStatus status = kDecodeMore;
    while (at < n && status == kDecodeMore) {
        if (d->phase == kHeader) {
            size_t take = kFrameHeaderSize - d->headerHave;
            if (take > n - at) take = n - at;
            std::memcpy(d->header + d->headerHave, in + at, take);
            d->headerHave += take;
            at += take;
            if (d->headerHave < kFrameHeaderSize) break;
            d->headerHave = 0;
            if (!FrameHeaderGet(d->header, &d->frameType, &d->frameLength)) {
                status = kDecodeBad;
                break;
            }
            d->frameHave = 0;
            if (d->held) {  // only its go (or a wake frame) may follow a held request
                // The wake is swallowed with held still set, so the decoder goes on waiting for
                // the go.
                if (d->frameType == kFrameWake && d->frameLength == 0) continue;
                d->held = false;
                status = d->frameType == kFrameGo && d->frameLength == 0 ? kDecodeGo : kDecodeBad;
                break;
            }
            // Tells whether a request is partly read: its head has arrived and some of its
            // argument bytes have not. Until they have, only data frames are accepted.
            bool awaitingData = d->received < d->total;
            if (d->frameType == kFrameWake && !awaitingData && d->frameLength == 0) {
                continue;  // between requests: nothing to decode
            }
            if (d->frameType == kFrameData) {
                // Only as many bytes as the head announced, never an empty frame.
                if (!awaitingData || d->frameLength == 0 || d->frameLength > d->total - d->received) {
                    status = kDecodeBad;
                    break;
                }
                // Room for the whole frame is made before the phase changes, so the copy below and
                // a direct receive through DecoderRoom need no size check of their own against
                // capacity.
                if (!Reserve(d, d->received + d->frameLength)) {
                    status = kDecodeNoMemory;
                    break;
                }
                d->phase = kDataPayload;
            } else if (!awaitingData &&
                       (d->frameType == kFrameRequest || d->frameType == kFrameControl ||
                        d->frameType == kFrameRegion) &&
                       d->frameLength >= 1 && d->frameLength <= sizeof d->head) {
                d->phase = kHeadPayload;
            } else {
                status = kDecodeBad;
                break;
            }
        } else if (d->phase == kHeadPayload) {
            size_t take = d->frameLength - d->frameHave;
            if (take > n - at) take = n - at;
            std::memcpy(d->head + d->frameHave, in + at, take);
            d->frameHave += static_cast<uint32_t>(take);
            at += take;
            if (d->frameHave < d->frameLength) break;
            d->phase = kHeader;
            status = HeadDone(d);
        } else {
            size_t take = d->frameLength - d->frameHave;
            if (take > n - at) take = n - at;
            // Written at received, not at frameHave, so that the payloads of successive frames
            // join without their headers and each argument lies in one piece.
            std::memcpy(d->data + d->received, in + at, take);
            at += take;
            status = DataTaken(d, take);
        }
    }
    // The phase stays kHeader and the buffer stays filled: the next frame must be read while the
    // arguments wait for the go.
    if (status == kDecodeRequest) d->held = true;
    if (status == kDecodeGo || status == kDecodeControl || status == kDecodeRegion) d->phase = kDone;
    *used = at;
    return status;
}

char* DecoderRoom(const RequestDecoder* d, size_t* room) {
    // Outside a data payload the next bytes are framing or a head, which must pass through
    // DecoderFeed; *room is then left unset.
    if (d->phase != kDataPayload) return nullptr;
    *room = d->frameLength - d->frameHave;
    return d->data + d->received;
}

DecodeStatus DecoderFilled(RequestDecoder* d, size_t n) {
    if (d->phase != kDataPayload || n == 0 || n > d->frameLength - d->frameHave) return kDecodeBad;
    DecodeStatus status = DataTaken(d, n);
    // This path bypasses DecoderFeed, so it has to mark the request as held itself; otherwise the
    // go frame that follows would be taken as malformed.
    if (status == kDecodeRequest) d->held = true;
    return status;
}

// Cuts the joined argument bytes by the lengths from the head: with lengths 3 and 5, argv[0]
// starts at data and argv[1] at data + 3. argv needs room for argc entries.
void DecoderArgs(const RequestDecoder* d, RXSTRING* argv) {
    uint64_t offset = 0;
    for (unsigned i = 0; i < d->argc; ++i) {
        if (!d->present[i]) {
            MAKERXSTRING(argv[i], nullptr, 0);
            continue;
        }
        char* p = d->data != nullptr ? d->data + offset : g_emptyArg;
        // A buffer kept from an earlier request may exist here, and an empty last argument would
        // otherwise point just past the bytes received.
        if (d->length[i] == 0) p = g_emptyArg;
        MAKERXSTRING(argv[i], p, static_cast<ULONG>(d->length[i]));
        offset += d->length[i];
    }
}

namespace {

using timing::kReceivePollNanos;

}  // namespace

// Where spinning is allowed, polls without blocking for up to kReceivePollNanos, which spares a
// sleep and wake-up when the bytes are about to come, and then falls back to an ordinary receive.
ssize_t ReceiveSoon(int fd, void* buf, size_t n) {
    if (os::SpinAllowed()) {
        uint64_t start = os::MonotonicNanos();
        do {
            ssize_t got = os::Recv(fd, buf, n, MSG_DONTWAIT);
            // Zero, the peer's end of stream, is returned like data; only "nothing yet" and an
            // interrupted call keep the poll going.
            if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
        } while (os::MonotonicNanos() - start < kReceivePollNanos);
    }
    for (;;) {
        ssize_t got = os::Recv(fd, buf, n, 0);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Returns 0 or the errno of the failed send. The caller's iov entries are used up on the way, so
// they cannot be sent again. *sentAny is only ever set to true, so the caller must clear it first;
// after an error it tells whether part of the message may already be out.
int SessionSendAll(int fd, iovec* iov, size_t count, bool* sentAny) {
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    while (msg.msg_iovlen > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE return, where the default
        // SIGPIPE would end the process.
        ssize_t n = os::SendMsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        *sentAny = true;
        SessionIovAdvance(&msg, static_cast<size_t>(n));
    }
    return 0;
}

void SessionIovAdvance(msghdr* msg, size_t sent) {
    // With entries of 8 and 100 bytes and 50 sent, the first is dropped and the second starts 42
    // bytes in with 58 left. Comparing with >= also steps over empty entries, so the list ends up
    // empty once everything is sent.
    while (msg->msg_iovlen > 0 && sent >= msg->msg_iov->iov_len) {
        sent -= msg->msg_iov->iov_len;
        ++msg->msg_iov;
        --msg->msg_iovlen;
    }
    if (msg->msg_iovlen > 0) {
        msg->msg_iov->iov_base = static_cast<char*>(msg->msg_iov->iov_base) + sent;
        msg->msg_iov->iov_len -= sent;
    }
}

// The shell's requests (tools/session_vars.cpp, session/server/name_index.cpp).

bool VarsKindKnown(unsigned kind) {
    return kind == kRequestWalk || kind == kRequestLoad || kind == kRequestVar;
}

bool VarsHeadValid(const RequestHead& h) {
    switch (h.kind) {
    case kRequestWalk:  // cursor (omitted: from the first name), mode byte
        return h.argc == 2 && h.present[1] && h.length[1] == 1;
    case kRequestLoad:  // one batch of entries
        return h.argc == 1 && h.present[0] && h.length[0] > 0;
    case kRequestVar:  // as ZodErValue: a name, and a value for a set
        return (h.argc == 1 || h.argc == 2) && h.present[0] && h.length[0] > 0 &&
               (h.argc == 1 || h.present[1]);
    default:
        // Any kind passes here, even an unknown one, so HeadForm must have checked the kind first.
        return true;
    }
}

size_t VarEntryPut(unsigned char* out, unsigned char kind, const char* name, uint32_t nameLength,
                   const char* value, uint64_t valueLength, bool withValue) {
    unsigned char* p = out;
    *p++ = kind;
    PutU32(p, nameLength);
    p += 4;
    // A zero length skips the copy, so a null name or value pointer never reaches memcpy.
    if (nameLength > 0) std::memcpy(p, name, nameLength);
    p += nameLength;
    if (withValue) {
        PutU64(p, valueLength);
        p += 8;
        if (valueLength > 0) std::memcpy(p, value, static_cast<size_t>(valueLength));
        p += valueLength;
    }
    return static_cast<size_t>(p - out);
}

size_t VarEntrySize(uint64_t nameLength, uint64_t valueLength, bool withValue) {
    return static_cast<size_t>(1 + 4 + nameLength + (withValue ? 8 + valueLength : 0));
}

bool VarStemName(const char* name, size_t length) {
    // memchr finds the first dot, so a match on the last byte proves it is the only one: "A."
    // passes, while "A.B." and "." do not.
    return length >= 2 && std::memchr(name, '.', length) == name + length - 1;
}

size_t VarEntryNext(const unsigned char* in, size_t n, bool withValue, VarEntry* e) {
    if (n < 5 || (in[0] != kEntryVariable && in[0] != kEntryStem && in[0] != kEntryDropped)) return 0;
    uint32_t nameLength = GetU32(in + 1);
    // n is at least 5 here, so the subtraction cannot wrap, whereas adding 5 to a claimed length
    // could.
    if (nameLength == 0 || nameLength > kVarMaxName || n - 5 < nameLength) return 0;
    e->kind = in[0];
    // Name and value point into the input and are not terminated; they last only as long as its
    // buffer.
    e->name = reinterpret_cast<const char*>(in + 5);
    e->nameLength = nameLength;
    if (e->kind == kEntryStem && !VarStemName(e->name, nameLength)) return 0;
    if (e->kind == kEntryDropped && std::memchr(e->name, '.', nameLength) == nullptr) return 0;
    size_t at = 5 + static_cast<size_t>(nameLength);
    e->value = nullptr;
    e->valueLength = 0;
    if (withValue) {
        if (n - at < 8) return 0;
        uint64_t valueLength = GetU64(in + at);
        at += 8;
        if (valueLength > kVarMaxValue || n - at < valueLength) return 0;
        e->value = reinterpret_cast<const char*>(in + at);
        e->valueLength = valueLength;
        at += static_cast<size_t>(valueLength);
    }
    return at;
}

bool WalkSliceTakes(uint64_t sliceBytes, unsigned taken, uint64_t entryBytes) {
    // The first comparison guards the subtraction: an oversized first entry can leave sliceBytes
    // above the limit, and the difference would wrap to a huge number.
    return taken == 0 || (sliceBytes <= kWalkSliceBytes && entryBytes <= kWalkSliceBytes - sliceBytes);
}

bool WalkSliceHeadGet(const unsigned char* in, size_t n, WalkSliceHead* h) {
    if (n < kWalkSliceHeadSize || (in[0] != kWalkMore && in[0] != kWalkEnd)) return false;
    h->end = in[0] == kWalkEnd;
    h->generation = GetU64(in + 1);
    h->count = GetU64(in + 9);
    return true;
}

void WalkSliceHeadPut(unsigned char* out, bool end, uint64_t generation, uint64_t count) {
    out[0] = end ? kWalkEnd : kWalkMore;
    // The bytes are the flag at 0, the generation at 1 to 8 and the count at 9 to 16, 17 in all.
    PutU64(out + 1, generation);
    PutU64(out + 9, count);
}
