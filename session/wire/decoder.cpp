// The server's request decoder: bytes in, whole requests out.
#include "session/wire/decoder.h"

#include <cstdlib>
#include <cstring>

#include "session/wire/shell_request.h"

namespace {

enum Phase { kHeader, kHeadPayload, kDataPayload, kDone };

char g_emptyArg[] = "";

// Room for the frame now arriving, grown at most to twice what has arrived
// plus the frame: never to what a head merely claims.
bool Reserve(RequestDecoder* d, uint64_t need) {
    if (need <= d->capacity) return true;
    uint64_t want = d->capacity * 2;
    if (want < need) want = need;
    if (want > d->total) want = d->total;
    if (want != static_cast<size_t>(want)) return false;
    void* p = std::realloc(d->data, static_cast<size_t>(want));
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
    d->total = d->received = 0;
}

// A refused request is held like any other, and refused at its go.
DecodeStatus Whole(const RequestDecoder*) { return kDecodeRequest; }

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
    if (!RequestHeadForm(p, d->frameLength, &h)) return kDecodeBad;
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
    return d->total == 0 ? Whole(d) : kDecodeMore;
}

// n bytes of the current data frame have landed in data.
DecodeStatus DataTaken(RequestDecoder* d, size_t n) {
    d->frameHave += static_cast<uint32_t>(n);
    d->received += n;
    if (d->frameHave < d->frameLength) return kDecodeMore;
    d->phase = kHeader;
    return d->received == d->total ? Whole(d) : kDecodeMore;
}

}  // namespace

void DecoderInit(RequestDecoder* d) {
    std::memset(d, 0, sizeof *d);
    d->phase = kHeader;
}

void DecoderFree(RequestDecoder* d) {
    std::free(d->data);
    DecoderInit(d);
}

DecodeStatus DecoderFeed(RequestDecoder* d, const unsigned char* in, size_t n, size_t* used) {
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
                if (d->frameType == kFrameWake && d->frameLength == 0) continue;
                d->held = false;
                status = d->frameType == kFrameGo && d->frameLength == 0 ? kDecodeGo : kDecodeBad;
                break;
            }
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
            std::memcpy(d->data + d->received, in + at, take);
            at += take;
            status = DataTaken(d, take);
        }
    }
    if (status == kDecodeRequest) d->held = true;
    if (status == kDecodeGo || status == kDecodeControl || status == kDecodeRegion) d->phase = kDone;
    *used = at;
    return status;
}

char* DecoderRoom(const RequestDecoder* d, size_t* room) {
    if (d->phase != kDataPayload) return nullptr;
    *room = d->frameLength - d->frameHave;
    return d->data + d->received;
}

DecodeStatus DecoderFilled(RequestDecoder* d, size_t n) {
    if (d->phase != kDataPayload || n == 0 || n > d->frameLength - d->frameHave) return kDecodeBad;
    DecodeStatus status = DataTaken(d, n);
    if (status == kDecodeRequest) d->held = true;
    return status;
}

void DecoderArgs(const RequestDecoder* d, RXSTRING* argv) {
    uint64_t offset = 0;
    for (unsigned i = 0; i < d->argc; ++i) {
        if (!d->present[i]) {
            MAKERXSTRING(argv[i], nullptr, 0);
            continue;
        }
        char* p = d->data != nullptr ? d->data + offset : g_emptyArg;
        if (d->length[i] == 0) p = g_emptyArg;
        MAKERXSTRING(argv[i], p, static_cast<ULONG>(d->length[i]));
        offset += d->length[i];
    }
}
