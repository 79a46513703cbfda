// A request as the client writes it into a session region's data area:
// its head frame (as on the socket), then its arguments' bytes back to back.
#pragma once

#include <cstddef>

#include "session/wire/protocol.h"

// A request read from a region's data area: checked, its head and name
// copied out of the region (which the client may change at any moment),
// a set's value left in place.
struct RegionRequest {
    RequestHead head;
    RXSTRING argv[kMaxRequestArgs];
    char* name;  // argv[0]'s copy: nameBuffer, or storage of its own
    char nameBuffer[256];
};
enum RegionRead { kRegionOk, kRegionBad, kRegionNoMemory };
RegionRead RegionRequestRead(const unsigned char* data, size_t room, RegionRequest* r);
void RegionRequestFree(RegionRequest* r);
