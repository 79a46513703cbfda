// The shell's requests: their kinds' rules, entries and slice heads
// (tools/session_vars.cpp writes and reads them, session/server/name_index.cpp
// answers them).
#include "session/wire/shell_request.h"

#include <cstring>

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
        // A second argument must be present but may be empty, so a variable can be set to the
        // empty string.
        return (h.argc == 1 || h.argc == 2) && h.present[0] && h.length[0] > 0 &&
               (h.argc == 1 || h.present[1]);
    default:
        return true;
    }
}

// Writes without a bound: out must hold the VarEntrySize bytes for the same lengths and withValue.
// The return value is the count written, so entries can be packed one after another.
size_t VarEntryPut(unsigned char* out, unsigned char kind, const char* name, uint32_t nameLength,
                   const char* value, uint64_t valueLength, bool withValue) {
    unsigned char* p = out;
    *p++ = kind;
    PutU32(p, nameLength);
    p += 4;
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
    // A name of 5 bytes with a value of 3 takes 1 + 4 + 5 + 8 + 3 = 21 bytes, and 10 without
    // values.
    return static_cast<size_t>(1 + 4 + nameLength + (withValue ? 8 + valueLength : 0));
}

bool VarStemName(const char* name, size_t length) {
    return length >= 2 && std::memchr(name, '.', length) == name + length - 1;
}

void VarNameAsTaken(const char* name, size_t length, char* out) {
    const void* dot = std::memchr(name, '.', length);
    // Counts the first dot itself as part of the head: in "abc.Def.x" it is 4 bytes long, giving
    // "ABC.Def.x". Without a dot the whole name is raised.
    size_t head = dot == nullptr ? length : static_cast<size_t>(static_cast<const char*>(dot) - name) + 1;
    for (size_t i = 0; i < length; ++i) {
        out[i] = i < head ? RexxUpper(name[i]) : name[i];
    }
}

// Steps through a batch: the caller adds the result to its position and must pass the same
// withValue the entries were written with, since nothing in an entry tells the two forms apart.
size_t VarEntryNext(const unsigned char* in, size_t n, bool withValue, VarEntry* e) {
    if (n < 5 || (in[0] != kEntryVariable && in[0] != kEntryStem && in[0] != kEntryDropped)) return 0;
    uint32_t nameLength = GetU32(in + 1);
    if (nameLength == 0 || nameLength > kVarMaxName || n - 5 < nameLength) return 0;
    e->kind = in[0];
    e->name = reinterpret_cast<const char*>(in + 5);
    e->nameLength = nameLength;
    if (e->kind == kEntryStem && !VarStemName(e->name, nameLength)) return 0;
    // A dropped entry names a compound, so a name without a dot is refused.
    if (e->kind == kEntryDropped && std::memchr(e->name, '.', nameLength) == nullptr) return 0;
    size_t at = 5 + static_cast<size_t>(nameLength);
    e->value = nullptr;
    e->valueLength = 0;
    if (withValue) {
        if (n - at < 8) return 0;
        uint64_t valueLength = GetU64(in + at);
        at += 8;
        // Both the limit and the bytes left are checked before the length is narrowed to size_t
        // below.
        if (valueLength > kVarMaxValue || n - at < valueLength) return 0;
        e->value = reinterpret_cast<const char*>(in + at);
        e->valueLength = valueLength;
        at += static_cast<size_t>(valueLength);
    }
    return at;
}

bool WalkSliceTakes(uint64_t sliceBytes, unsigned taken, uint64_t entryBytes) {
    // With 1048500 bytes in the slice, an entry of 76 fills it to exactly 1 MiB and is taken; one
    // of 77 waits for the next slice.
    return taken == 0 || (sliceBytes <= kWalkSliceBytes && entryBytes <= kWalkSliceBytes - sliceBytes);
}

bool WalkSliceHeadGet(const unsigned char* in, size_t n, WalkSliceHead* h) {
    // A longer input is fine, as the entries follow the head; on false h is untouched.
    if (n < kWalkSliceHeadSize || (in[0] != kWalkMore && in[0] != kWalkEnd)) return false;
    h->end = in[0] == kWalkEnd;
    h->generation = GetU64(in + 1);
    h->count = GetU64(in + 9);
    return true;
}

void WalkSliceHeadPut(unsigned char* out, bool end, uint64_t generation, uint64_t count) {
    out[0] = end ? kWalkEnd : kWalkMore;
    PutU64(out + 1, generation);
    PutU64(out + 9, count);
}
