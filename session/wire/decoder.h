// The server's reader of a connection's frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rexx_binding.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"

// The server's reader: bytes in, whole requests out. Nothing of a request
// is executed before all of it has arrived and checked.
enum DecodeStatus {
    kDecodeMore,      // all input taken, no whole request yet
    kDecodeRequest,   // a whole variable request, held: say so, await its go
    kDecodeGo,        // the held request's go: execute it (DecoderArgs)
    kDecodeControl,   // a whole control request: controlOp
    kDecodeRegion,    // a region frame: regionSize
    kDecodeBad,       // malformed: close the connection
    kDecodeNoMemory,  // its arguments do not fit in memory: close it
};

struct RequestDecoder {
    int phase;
    unsigned char header[kFrameHeaderSize];
    size_t headerHave;
    unsigned char frameType;
    uint32_t frameLength;
    uint32_t frameHave;
    unsigned char head[2 + kMaxRequestArgs * kArgFieldSize];
    unsigned kind;
    unsigned argc;
    bool present[kMaxRequestArgs];
    uint64_t length[kMaxRequestArgs];
    uint64_t total;     // bytes of all arguments
    uint64_t received;  // of them so far
    bool refused;       // the request breaks its kind's rules (VarsHeadValid)
    char* data;
    size_t capacity;
    unsigned controlOp;
    uint64_t regionSize;
    bool held;  // a whole request awaits its go
};

void DecoderInit(RequestDecoder* d);
void DecoderFree(RequestDecoder* d);
// Takes bytes from in[0, n); *used tells how many. Stops right after a whole
// request, so that it is answered before the next is read.
DecodeStatus DecoderFeed(RequestDecoder* d, const unsigned char* in, size_t n, size_t* used);
// Within a data frame: where the frame's bytes still due go, and how many
// (*room); null elsewhere. The server receives them there itself, then
// DecoderFilled takes the n (0 < n <= *room) written and answers as
// DecoderFeed.
char* DecoderRoom(const RequestDecoder* d, size_t* room);
DecodeStatus DecoderFilled(RequestDecoder* d, size_t n);
// After kDecodeRequest or kDecodeGo: the arguments, pointing into the
// decoder (an omitted one has a null pointer), valid until the feed after
// the go.
void DecoderArgs(const RequestDecoder* d, RXSTRING* argv);
