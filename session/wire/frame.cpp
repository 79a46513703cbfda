// Frame headers and the byte order of every integer in a frame.
#include "session/wire/frame.h"

void PutU32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutU64(unsigned char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetU32(const unsigned char* in) {
    uint32_t v = 0;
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
