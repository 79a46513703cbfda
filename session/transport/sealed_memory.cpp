/*
 * Makes memory whose size is fixed for good, and checks that a descriptor from elsewhere has that
 * property before it is relied on.
 */
#include "session/transport/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_syscall.h"

namespace {

constexpr unsigned kMadeSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// What a peer's memory must have: it may grow, never shrink.
constexpr unsigned kNeededSeals = F_SEAL_SHRINK | F_SEAL_SEAL;

}  // namespace

SealedMade SealedMemoryCreate(const char* name, size_t size, int* fd) {
    int m = os::MemfdCreate(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0) return kSealedNoMemory;
    // Sizing comes first, since the grow seal would forbid it; F_SEAL_SEAL then freezes the set of
    // seals.
    if (os::Ftruncate(m, static_cast<off_t>(size)) != 0 || os::Seals(m, kMadeSeals) != 0) {
        close(m);
        return kSealedFailed;
    }
    *fd = m;
    return kSealedMade;
}

bool SealedMemoryIs(int fd, uint64_t size) {
    struct stat st;
    // Adds no seals; a negative result means refusal.
    int seals = os::Seals(fd, 0);
    return seals >= 0 && (static_cast<unsigned>(seals) & kNeededSeals) == kNeededSeals && fstat(fd, &st) == 0 &&
           S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}
