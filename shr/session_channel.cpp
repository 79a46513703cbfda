// The shared region of a session connection: creating, sealing, offering
// and adopting it, and the two sides' waits.
#include "platform/timing_policy.h"
#include "shr/session_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>

namespace {

// The shrink seal keeps the file from being cut short under a live mapping, where a touch past the
// end would raise SIGBUS. The seal on sealing fixes the set, so no further seal can be added
// later.
constexpr unsigned kNeededSeals = F_SEAL_SHRINK | F_SEAL_SEAL;
constexpr int kAnswerWaitMillis = static_cast<int>(timing::kSessionWaitNanos / timing::kNanosPerMilli);

// Threads of this process spinning now, for the cap.
std::atomic<int> g_spinners{0};

}  // namespace

// Counts itself in first and backs out if over the cap, so racing threads cannot all slip under
// it. With 4 usable CPUs the cap is 3: earlier counts 0, 1 and 2 pass, 3 is undone. One CPU means
// nobody spins. A true result must be paired with ChannelSpinLeave.
bool ChannelSpinEnter() {
    if (!os::SpinAllowed()) return false;
    int cap = os::UsableCpus() - 1;
    if (g_spinners.fetch_add(1, std::memory_order_relaxed) < cap) return true;
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void ChannelSpinLeave() { g_spinners.fetch_sub(1, std::memory_order_relaxed); }

// Only the forking thread exists in the child, so spinners inherited in the count would never
// leave and would use up the cap for good.
void ChannelSpinAfterForkChild() { g_spinners.store(0, std::memory_order_relaxed); }

// Take and withdraw race on the one word takenSeq, and for a given seq only one of them can win.
// With takenSeq at 6 and seq 7, a take stores 7 and a later withdraw of 7 returns false; the other
// way round, the withdrawn mark makes the take return false.
bool ChannelTake(ChannelControl* ctl, uint32_t seq) {
    uint32_t t = ctl->takenSeq.load(std::memory_order_seq_cst);
    while (t != (seq | kSeqWithdrawn)) {
        // A failed exchange reloads t, so the loop condition judges the newest value before
        // another try.
        if (ctl->takenSeq.compare_exchange_weak(t, seq, std::memory_order_seq_cst)) return true;
    }
    return false;
}

bool ChannelWithdraw(ChannelControl* ctl, uint32_t seq) {
    uint32_t t = ctl->takenSeq.load(std::memory_order_seq_cst);
    while (t != seq) {
        if (ctl->takenSeq.compare_exchange_weak(t, seq | kSeqWithdrawn, std::memory_order_seq_cst)) return true;
    }
    return false;
}

size_t ChannelDataFor(uint64_t need) {
    // Refusing first also bounds the doubling: for a huge need, size would otherwise wrap to 0 and
    // the loop would never end. A need one byte above kChannelFirstData gives twice that size.
    if (need > kChannelMaxData) return 0;
    size_t size = kChannelFirstData;
    while (size < need) size *= 2;
    return size;
}

bool ChannelCreate(size_t dataSize, Channel* c, int* fd) {
    // A system without sealed shared memory (an old kernel, a filter) says
    // so once: the calls then go over the socket without asking again.
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return false;
    size_t size = kChannelDataOffset + dataSize;
    int m = memfd_create("zoder-session", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0) {
        // These errors describe the system and are remembered; others, such as running out of
        // descriptors, may pass, so the next call tries again.
        if (errno == ENOSYS || errno == EPERM || errno == EACCES || errno == EINVAL)
            unavailable.store(true, std::memory_order_relaxed);
        return false;
    }
    // The size must be set before sealing, since the grow seal would refuse it afterwards.
    if (ftruncate(m, static_cast<off_t>(size)) != 0 ||
        fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(m);
        return false;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
    if (p == MAP_FAILED) {
        close(m);
        return false;
    }
    // A forked child must never write into its parent's connection.
    if (madvise(p, size, MADV_DONTFORK) != 0) {
        munmap(p, size);
        close(m);
        return false;
    }
    // On success the caller owns both the mapping and the descriptor; on failure neither output
    // has been touched.
    c->base = static_cast<unsigned char*>(p);
    c->size = size;
    *fd = m;
    return true;
}

int ChannelOffer(int sock, int fd, size_t size) {
    unsigned char frame[kFrameHeaderSize + 8];
    FrameHeaderPut(frame, kFrameRegion, 8);
    // The descriptor needs real bytes to travel with, and the region frame supplies them, telling
    // the peer the size to expect.
    PutU64(frame + kFrameHeaderSize, size);
    iovec iov{frame, sizeof frame};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // The descriptor went with the first part; the rest goes without it.
    iov.iov_base = frame + n;
    iov.iov_len = sizeof frame - static_cast<size_t>(n);
    bool sentAny = false;
    return iov.iov_len == 0 ? 0 : SessionSendAll(sock, &iov, 1, &sentAny);
}

// The descriptor stays the caller's to close, whatever the result; the mapping does not depend on
// it afterwards.
bool ChannelAdopt(int fd, uint64_t size, Channel* c) {
    struct stat st;
    // A descriptor that does not support seals gives -1 here. The announced size must equal the
    // real one, so the mapping never reaches past the file's end.
    int seals = fcntl(fd, F_GET_SEALS);
    bool ok = seals >= 0 && (static_cast<unsigned>(seals) & kNeededSeals) == kNeededSeals &&
              fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
              size >= kChannelDataOffset + kChannelFirstData && size <= kChannelDataOffset + kChannelMaxData;
    void* p = MAP_FAILED;
    if (ok) p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    c->base = static_cast<unsigned char*>(p);
    c->size = static_cast<size_t>(size);
    return true;
}

void ChannelRelease(Channel* c) {
    if (c->base != nullptr) munmap(c->base, c->size);
    c->base = nullptr;
    c->size = 0;
}

RegionRead RegionRequestRead(const unsigned char* data, size_t room, RegionRequest* r) {
    r->name = r->nameBuffer;
    unsigned char head[kMaxRequestHeadSize];
    if (room < sizeof head) return kRegionBad;
    // The head is parsed from a private copy, because the other side can still write to the region
    // between a check and a use.
    std::memcpy(head, data, sizeof head);
    unsigned char type;
    uint32_t payload;
    RequestHead& h = r->head;
    if (!FrameHeaderGet(head, &type, &payload) || type != kFrameRequest ||
        payload > sizeof head - kFrameHeaderSize ||
        !RequestHeadParse(head + kFrameHeaderSize, payload, &h) || h.argc == 0)
        return kRegionBad;
    size_t at = kFrameHeaderSize + payload;
    // The payload limit above keeps at within the head's size, and room is at least that, so the
    // subtraction cannot wrap.
    if (h.total > room - at) return kRegionBad;
    if (h.length[0] > sizeof r->nameBuffer) {
        r->name = static_cast<char*>(std::malloc(static_cast<size_t>(h.length[0])));
        if (r->name == nullptr) {
            r->name = r->nameBuffer;
            return kRegionNoMemory;
        }
    }
    // Only the name is copied out; the other arguments point into data and last no longer than it
    // does. An absent one gets a null pointer, yet its length still moves the offset.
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

// Resetting the name to the inner buffer makes a second call harmless.
void RegionRequestFree(RegionRequest* r) {
    if (r->name != r->nameBuffer) std::free(r->name);
    r->name = r->nameBuffer;
}

int ChannelWake(int sock) {
    unsigned char frame[kFrameHeaderSize];
    FrameHeaderPut(frame, kFrameWake, 0);
    for (;;) {
        ssize_t n = send(sock, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof frame)) return 0;
        if (n >= 0) return EPIPE;  // a part of a frame: never with frames this small
        if (errno == EINTR) continue;
        // A full socket counts as success: the peer then has unread bytes, which end its poll just
        // as a new frame would.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
}

ChannelWait ChannelAwaitAnswer(int sock, ChannelControl* ctl, uint32_t seq, ChannelSpin* spin) {
    auto answered = [ctl, seq] { return ctl->ansSeq.load(std::memory_order_acquire) == seq; };
    if (spin->Spin(answered)) return kChannelAnswered;
    ChannelWait result = kChannelAnswered;
    // The flag is raised before ansSeq is read again. In the reverse order, an answer published in
    // between could find the flag down and send no wake.
    for (uint32_t seen = ChannelStoreThenLoad(ctl->clientSleeping, 1, ctl->ansSeq); seen != seq;
         seen = ctl->ansSeq.load(std::memory_order_seq_cst)) {
        pollfd p{sock, POLLIN, 0};
        // The limit applies to each poll, so a wake frame or a signal starts a fresh wait.
        int n = poll(&p, 1, kAnswerWaitMillis);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n == 0 ? kChannelTimeout : kChannelBroken;
            break;
        }
        // Leaving here can strand a wake frame in the socket. A later wait reads it, finds no
        // answer yet and polls again.
        if (answered()) break;
        // Not answered, so what waits on the socket is a wake frame, or
        // the end of the connection.
        unsigned char frame[kFrameHeaderSize];
        ssize_t got = recv(sock, frame, sizeof frame, MSG_WAITALL);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            // An answer published just before the server went still counts.
            if (!answered()) result = kChannelGone;
            break;
        }
        unsigned char type;
        uint32_t payload;
        if (got != static_cast<ssize_t>(sizeof frame) || !FrameHeaderGet(frame, &type, &payload) ||
            type != kFrameWake || payload != 0) {
            result = kChannelBroken;
            break;
        }
    }
    ctl->clientSleeping.store(0, std::memory_order_relaxed);
    return result;
}
