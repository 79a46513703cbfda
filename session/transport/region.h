// A session connection's shared region: made and offered by the client,
// checked and mapped by the server, released by both (the layout and its
// rules are in region_layout.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/transport/region_layout.h"

// Client: a new sealed region with a data area of dataSize bytes, mapped
// (not into forked children); *fd is its descriptor, to offer and then
// close. False when the system has no room for it.
bool RegionCreate(size_t dataSize, Region* r, int* fd);
// Client: sends the region's 'M' frame with its descriptor. 0, or the errno
// of the send.
int RegionOffer(int sock, int fd, size_t size);
// Server: maps the region behind fd, which the client announced as size
// bytes; refuses one not sealed against shrinking, of another size, or out
// of bounds. fd stays open (the caller closes it: on a thread that may
// wait, as any descriptor a client passed may block its close).
bool RegionAdopt(int fd, uint64_t size, Region* r);
void RegionRelease(Region* r);
