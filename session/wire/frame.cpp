// Frame headers.
#include "session/wire/frame.h"

void FrameHeaderPut(unsigned char* out, unsigned char type, uint32_t payload) {
    out[0] = type;
    out[1] = out[2] = out[3] = 0;
    PutU32(out + 4, payload);
}

bool FrameHeaderGet(const unsigned char* in, unsigned char* type, uint32_t* payload) {
    if (in[1] != 0 || in[2] != 0 || in[3] != 0) return false;
    *type = in[0];
    *payload = GetU32(in + 4);
    // Both outputs are already written when an oversized length is refused here, so a caller may
    // use them only after a true return.
    return *payload <= kMaxFramePayload;
}
