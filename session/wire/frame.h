// Frames between a session's clients and its server. Every frame is a
// header of 8 bytes (type, three zero bytes, payload length little-endian)
// and its payload. A request is a head frame naming the call and each
// argument's length, then data frames carrying the arguments' bytes in
// order; an answer is a head frame with the result code and the result's
// length, then data frames. A value of any length travels as many frames;
// no frame may claim more than kMaxFramePayload bytes, so a bad length never
// makes a reader allocate more than what has arrived plus one frame.
// A request over the socket is taken in two steps: once all of it has
// arrived the server says so (a held frame, no payload) and waits; the
// client then either sends a go frame (no payload), after which the server
// executes the request and the client waits for the answer however long
// it takes, or gives up and closes the connection, and the request never
// runs. The client decides, so a request it answered as failed cannot
// run later, and one it let go is never given up on.
// Between requests a client may also send a wake frame (no payload: look at
// the shared region again) or a region frame (its size, the region's
// descriptor attached); the server sends wake frames between answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kMaxFramePayload = 1024 * 1024;

// Bytes on the wire of a string of length bytes sent as data frames.
constexpr uint64_t FramedLength(uint64_t length) {
    return length + kFrameHeaderSize * ((length + kMaxFramePayload - 1) / kMaxFramePayload);
}

constexpr unsigned char kFrameRequest = 'Q';
constexpr unsigned char kFrameData = 'D';
constexpr unsigned char kFrameAnswer = 'A';
constexpr unsigned char kFrameControl = 'C';
constexpr unsigned char kFrameWake = 'W';
constexpr unsigned char kFrameRegion = 'M';
constexpr unsigned char kFrameHeld = 'H';
constexpr unsigned char kFrameGo = 'G';
constexpr uint32_t kRegionPayload = 8;

// The calls a request names: the package's two (ZodErValue, ZodErDrop:
// the one numbering of them, in the client and the in-process calls too)
// and the shell's (shell_request.h).
constexpr unsigned kRequestValue = 1;
constexpr unsigned kRequestDrop = 2;
constexpr unsigned kRequestWalk = 3;
constexpr unsigned kRequestLoad = 4;
constexpr unsigned kRequestVar = 5;

// Control operations.
constexpr unsigned kControlStatus = 1;
constexpr unsigned kControlStop = 2;
// Asks for the session's turn page: an empty answer, its descriptor passed
// with the answer's first byte (none when the server has no page to give).
constexpr unsigned kControlTurns = 3;


void FrameHeaderPut(unsigned char* out, unsigned char type, uint32_t payload);
// False for a header no reader accepts: reserved bytes set, or a payload
// over the bound.
bool FrameHeaderGet(const unsigned char* in, unsigned char* type, uint32_t* payload);
