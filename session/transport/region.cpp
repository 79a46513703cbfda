// The shared region of a session connection: creating, sealing, offering
// and adopting it.
#include "session/transport/region.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os_syscall.h"
#include "session/transport/fd_passing.h"
#include "session/transport/sealed_memory.h"
#include "session/transport/socket_io.h"
#include "session/wire/frame.h"

bool RegionCreate(size_t dataSize, Region* r, int* fd) {
    // A system without sealed shared memory (an old kernel, a filter) says
    // so once: the calls then go over the socket without asking again.
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return false;
    size_t size = kRegionDataOffset + dataSize;
    int m = -1;
    SealedMade made = SealedMemoryCreate("zoder-session", size, &m);
    if (made != kSealedMade) {
        if (made == kSealedNoMemory && OsSysClassify(errno) == kSysUnsupported)
            unavailable.store(true, std::memory_order_relaxed);
        return false;
    }
    void* p = os::Mmap(size, PROT_READ | PROT_WRITE, MAP_SHARED, m);
    if (p == MAP_FAILED) {
        os::Close(m);
        return false;
    }
    // A forked child must never write into its parent's connection.
    if (os::Madvise(p, size, MADV_DONTFORK) != 0) {
        os::Munmap(p, size);
        os::Close(m);
        return false;
    }
    r->base = static_cast<unsigned char*>(p);
    r->size = size;
    *fd = m;
    return true;
}

int RegionOffer(int sock, int fd, size_t size) {
    unsigned char frame[kFrameHeaderSize + kRegionPayload];
    FrameHeaderPut(frame, kFrameRegion, kRegionPayload);
    PutU64(frame + kFrameHeaderSize, size);
    ssize_t n = SendWithFd(sock, frame, sizeof frame, fd, 0);
    if (n < 0) return errno;
    iovec iov;
    // The descriptor went with the first part; the rest goes without it.
    iov.iov_base = frame + n;
    iov.iov_len = sizeof frame - static_cast<size_t>(n);
    bool sentAny = false;
    return iov.iov_len == 0 ? 0 : SessionSendAll(sock, &iov, 1, &sentAny);
}

bool RegionAdopt(int fd, uint64_t size, Region* r) {
    bool ok = size >= kRegionDataOffset + kRegionFirstData && size <= kRegionDataOffset + kRegionMaxData &&
              SealedMemoryIs(fd, size);
    void* p = MAP_FAILED;
    if (ok) p = os::Mmap(static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (p == MAP_FAILED) return false;
    r->base = static_cast<unsigned char*>(p);
    r->size = static_cast<size_t>(size);
    return true;
}

void RegionRelease(Region* r) {
    if (r->base != nullptr) os::Munmap(r->base, r->size);
    r->base = nullptr;
    r->size = 0;
}
