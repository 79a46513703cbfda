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

#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/rexx_binding.h"
#include "vars/pool_request.h"

constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kMaxFramePayload = 1024 * 1024;

// Each side's send buffer (SO_SNDBUF, which the kernel doubles): room for
// a whole frame of the bound, so that a long value does not wait on the
// reader every 200 KiB.
constexpr int kSocketSendBuffer = static_cast<int>(kMaxFramePayload);

constexpr unsigned char kFrameRequest = 'Q';
constexpr unsigned char kFrameData = 'D';
constexpr unsigned char kFrameAnswer = 'A';
constexpr unsigned char kFrameControl = 'C';
constexpr unsigned char kFrameWake = 'W';
constexpr unsigned char kFrameRegion = 'M';
constexpr unsigned char kFrameHeld = 'H';
constexpr unsigned char kFrameGo = 'G';
constexpr uint32_t kRegionPayload = 8;

// Request kinds (as SessionCallKind) and control operations.
constexpr unsigned kRequestValue = 1;
constexpr unsigned kRequestDrop = 2;
constexpr unsigned kControlStatus = 1;
constexpr unsigned kControlStop = 2;
// Asks for the session's turn page: an empty answer, its descriptor passed
// with the answer's first byte (none when the server has no page to give).
constexpr unsigned kControlTurns = 3;

// ZodErValue takes at most two arguments; each argument's length is below
// 2^48, so that their sum cannot overflow.
constexpr unsigned kMaxRequestArgs = 2;
constexpr uint64_t kMaxArgLength = uint64_t{1} << 48;

constexpr size_t kArgFieldSize = 9;  // present flag, length
constexpr size_t kAnswerHeadPayload = 12;  // result code, result length
constexpr size_t kMaxRequestHeadSize = kFrameHeaderSize + 2 + kMaxRequestArgs * kArgFieldSize;

void PutU32(unsigned char* out, uint32_t v);
void PutU64(unsigned char* out, uint64_t v);
uint32_t GetU32(const unsigned char* in);
uint64_t GetU64(const unsigned char* in);

void FrameHeaderPut(unsigned char* out, unsigned char type, uint32_t payload);
// False for a header no reader accepts: reserved bytes set, or a payload
// over the bound.
bool FrameHeaderGet(const unsigned char* in, unsigned char* type, uint32_t* payload);

// The request head frame (header included) into out, which holds
// kMaxRequestHeadSize bytes; returns its size. argc <= kMaxRequestArgs.
size_t RequestHeadPut(unsigned char* out, unsigned kind, ULONG argc, const RXSTRING* argv);

// A request head frame's payload, checked: the call, and each argument's
// presence and length. False for one no server executes.
struct RequestHead {
    unsigned kind;
    unsigned argc;
    bool present[kMaxRequestArgs];
    uint64_t length[kMaxRequestArgs];
    uint64_t total;  // bytes of all arguments
};
bool RequestHeadParse(const unsigned char* payload, uint32_t length, RequestHead* h);

// The answer head frame (header included, kFrameHeaderSize +
// kAnswerHeadPayload bytes).
void AnswerHeadPut(unsigned char* out, uint32_t rc, uint64_t length);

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

// The shell's requests (zoder-session get/set/list/dump/load), as request
// kinds beside the package's two; their heads are checked by
// RequestHeadParse like the others. Over the socket, one of the right form
// whose arguments break its kind's rules is read whole, held as any
// other, and refused at its go (RequestDecoder::refused), so that a
// command's wrong argument never costs its connection.
//   kRequestVar   a name, and a value for a set: as ZodErValue, the answer
//                 one flag byte (kVar*) and then ZodErValue's result.
//   kRequestWalk  a cursor (omitted: from the first entry; else the kind
//                 byte and the name of the slice before's last entry) and a
//                 mode byte (kWalkNames or kWalkValues): the answer is one
//                 slice, a WalkSliceHead and then the entries after the
//                 cursor, sorted by name, a stem's default before the
//                 compound of the same name.
//   kRequestLoad  a batch of entries with values, set as they are named;
//                 the answer the count of those refused, in decimal.
// An entry: its kind (kEntryVariable; kEntryStem, a stem's default value,
// the name the stem and its dot; kEntryDropped, a compound dropped while
// its stem has a default, which reads as its name and not as the default,
// its value empty), the name's length (4 bytes, 1 to kVarMaxName), the
// name, and with values the value's length (8 bytes, at most kVarMaxValue)
// and the value; all integers little-endian.
constexpr unsigned kRequestWalk = 3;
constexpr unsigned kRequestLoad = 4;
constexpr unsigned kRequestVar = 5;
bool VarsKindKnown(unsigned kind);
// The new kinds' argument rules; true for the others (checked before).
bool VarsHeadValid(const RequestHead& h);

constexpr unsigned char kWalkNames = 'N';
constexpr unsigned char kWalkValues = 'V';
constexpr unsigned char kWalkMore = 'M';
constexpr unsigned char kWalkEnd = 'E';

constexpr unsigned char kVarHasValue = 'V';  // a get: the variable has a value
constexpr unsigned char kVarNoValue = 'U';   // a get: it has none
constexpr unsigned char kVarReplaced = 'S';  // a set of a name that had a value
constexpr unsigned char kVarCreated = 'N';   // a set of a name that had none ("ERROR:")
constexpr unsigned char kVarRefused = 'F';   // the pool refused the name or value
constexpr unsigned char kVarBadName = 'B';   // not a name the pool takes

// In this order for one name: a stem's default before the compound of the
// empty tail.
constexpr unsigned char kEntryStem = 'S';
constexpr unsigned char kEntryVariable = 'V';
constexpr unsigned char kEntryDropped = 'X';

// Names as long as the pool holds (a long tail variable makes a long
// compound name).
constexpr uint32_t kVarMaxName = 0x7FFFFFFFu;
constexpr uint64_t kVarMaxValue = kPoolMaxLength;

struct VarEntry {
    unsigned char kind;
    const char* name;
    uint32_t nameLength;
    const char* value;  // with values only
    uint64_t valueLength;
};
// The bytes VarEntryPut writes for such an entry.
size_t VarEntrySize(uint64_t nameLength, uint64_t valueLength, bool withValue);
size_t VarEntryPut(unsigned char* out, unsigned char kind, const char* name, uint32_t nameLength,
                   const char* value, uint64_t valueLength, bool withValue);
// The entry at in[0, n): the bytes it takes, or 0 for one that is cut
// short or breaks the rules above.
size_t VarEntryNext(const unsigned char* in, size_t n, bool withValue, VarEntry* e);
// A stem's name: its only dot is its last byte, after at least one other.
bool VarStemName(const char* name, size_t length);

// A slice's head: whether the walk ends with it, the session's count of
// changes when it was cut (the same in every slice: nothing changed in
// between), and how many variables the session holds.
constexpr size_t kWalkSliceHeadSize = 17;
struct WalkSliceHead {
    bool end;
    uint64_t generation;
    uint64_t count;
};
void WalkSliceHeadPut(unsigned char* out, bool end, uint64_t generation, uint64_t count);
bool WalkSliceHeadGet(const unsigned char* in, size_t n, WalkSliceHead* h);

// A slice takes entries while it stays within kWalkSliceBytes, and its
// first entry whatever its size: so no slice is longer than kWalkMaxSlice,
// and the shell accepts no answer longer than that.
constexpr uint64_t kWalkSliceBytes = kMaxFramePayload;
constexpr uint64_t kVarMaxEntry = 1 + 4 + uint64_t{kVarMaxName} + 8 + kVarMaxValue;
constexpr uint64_t kWalkMaxSlice =
    kWalkSliceHeadSize + (kVarMaxEntry > kWalkSliceBytes ? kVarMaxEntry : kWalkSliceBytes);
constexpr uint64_t kVarMaxAnswer = kWalkMaxSlice;
// Whether a slice of sliceBytes (its head included) holding taken entries
// takes one more of entryBytes.
bool WalkSliceTakes(uint64_t sliceBytes, unsigned taken, uint64_t entryBytes);
