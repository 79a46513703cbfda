/*
 * Turns bytes that the client can still change into a checked request. The head is copied to the
 * stack before it is parsed, and the first argument is copied into the RegionRequest, while a
 * second one keeps pointing into the region. RegionRequestFree must follow to release a long name.
 */
#include "session/wire/region_request.h"

#include <cstdlib>
#include <cstring>

RegionRead RegionRequestRead(const unsigned char* data, size_t room, RegionRequest* r) {
    r->name = r->nameBuffer;
    unsigned char head[kMaxRequestHeadSize];
    // Asks for the largest head, 28 bytes, even when the request has a shorter one.
    if (room < sizeof head) return kRegionBad;
    std::memcpy(head, data, sizeof head);
    unsigned char type;
    uint32_t payload;
    RequestHead& h = r->head;
    if (!FrameHeaderGet(head, &type, &payload) || type != kFrameRequest ||
        payload > sizeof head - kFrameHeaderSize ||
        !RequestHeadParse(head + kFrameHeaderSize, payload, &h) || h.argc == 0)
        return kRegionBad;
    size_t at = kFrameHeaderSize + payload;
    if (h.total > room - at) return kRegionBad;
    if (h.length[0] > sizeof r->nameBuffer) {
        r->name = static_cast<char*>(std::malloc(static_cast<size_t>(h.length[0])));
        if (r->name == nullptr) {
            // Restores the inline buffer, so RegionRequestFree has nothing to free after this
            // failure.
            r->name = r->nameBuffer;
            return kRegionNoMemory;
        }
    }
    for (unsigned i = 0; i < h.argc; ++i) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data + at));
        if (i == 0 && h.present[0]) {
            std::memcpy(r->name, p, static_cast<size_t>(h.length[0]));
            p = r->name;
        }
        MAKERXSTRING(r->argv[i], h.present[i] ? p : nullptr, static_cast<ULONG>(h.length[i]));
        at += static_cast<size_t>(h.length[i]);
    }
    return kRegionOk;
}

void RegionRequestFree(RegionRequest* r) {
    if (r->name != r->nameBuffer) std::free(r->name);
    r->name = r->nameBuffer;
}
