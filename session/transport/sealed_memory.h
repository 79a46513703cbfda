// Shared memory sealed against shrinking and growing (a memfd), as the
// session's regions and its turn page are: a peer that maps it can never
// be made to fault by the side that made it.
#pragma once

#include <cstddef>
#include <cstdint>

// A new sealed memory of size bytes: its descriptor in *fd (close-on-exec).
// kSealedNoMemory: memfd_create failed (errno says why, perhaps that the
// system has none); kSealedFailed: sizing or sealing it failed.
enum SealedMade { kSealedMade, kSealedNoMemory, kSealedFailed };
SealedMade SealedMemoryCreate(const char* name, size_t size, int* fd);

// Whether fd is such a memory, of exactly size bytes.
bool SealedMemoryIs(int fd, uint64_t size);
