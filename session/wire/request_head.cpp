// Request and answer heads: their encoding, and the check of a request's.
#include "session/wire/request_head.h"

#include "session/wire/shell_request.h"

size_t RequestHeadPut(unsigned char* out, unsigned kind, ULONG argc, const RXSTRING* argv) {
    // One argument makes a payload of 2 + 9 = 11 bytes and a frame of 19; two make 20 and 28.
    size_t payload = 2 + argc * kArgFieldSize;
    FrameHeaderPut(out, kFrameRequest, static_cast<uint32_t>(payload));
    unsigned char* p = out + kFrameHeaderSize;
    *p++ = static_cast<unsigned char>(kind);
    *p++ = static_cast<unsigned char>(argc);
    for (ULONG i = 0; i < argc; ++i) {
        bool present = argv[i].strptr != nullptr;
        *p++ = present ? 1 : 0;
        // strlength is ignored for a null string, because RequestHeadForm refuses an omitted
        // argument with a length.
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

// Fills h as it goes, so after a false return its fields may be half written and must not be used.
bool RequestHeadForm(const unsigned char* p, uint32_t length, RequestHead* h) {
    if (length < 2) return false;
    h->kind = p[0];
    h->argc = p[1];
    if ((h->kind != kRequestValue && h->kind != kRequestDrop && !VarsKindKnown(h->kind)) || h->argc > kMaxRequestArgs ||
        length != 2 + h->argc * kArgFieldSize)
        return false;
    h->total = 0;
    for (unsigned i = 0; i < h->argc; ++i) {
        const unsigned char* f = p + 2 + i * kArgFieldSize;
        // Only 0 and 1 are valid flags, so each head has a single encoding.
        if (f[0] > 1) return false;
        h->present[i] = f[0] == 1;
        h->length[i] = GetU64(f + 1);
        if (h->length[i] >= kMaxArgLength || (!h->present[i] && h->length[i] != 0)) return false;
        h->total += h->length[i];
    }
    return true;
}

bool RequestHeadParse(const unsigned char* p, uint32_t length, RequestHead* h) {
    // The form is checked first: VarsHeadValid reads h, which is filled only once RequestHeadForm
    // has succeeded.
    return RequestHeadForm(p, length, h) && VarsHeadValid(*h);
}
