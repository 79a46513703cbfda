// The shell's requests (zoder-session get/set/list/dump/load), as request
// kinds beside the package's two (frame.h); their heads are checked by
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
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rexx_binding.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"

bool VarsKindKnown(unsigned kind);
// The shell kinds' argument rules; true for the others (checked before).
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
// A name as the pool takes it, its tail not looked up: up to and with the
// first dot (all of a simple name) in capitals, the rest as it is; the
// length bytes into out. So a compound set and dropped is one name.
void VarNameAsTaken(const char* name, size_t length, char* out);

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
