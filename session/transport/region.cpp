// The shared region of a session connection: creating, sealing, offering
// and adopting it, and the two sides' waits.
#include "platform/timing_policy.h"
#include "session/transport/region.h"
#include "platform/os_syscall.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>

namespace {

constexpr unsigned kNeededSeals = F_SEAL_SHRINK | F_SEAL_SEAL;

// Threads of this process spinning now, for the cap.
std::atomic<int> g_spinners{0};

// Turns: held (counting one handed over and not yet taken), waiters, turns
// handed over, the waiters' futex word (bumped at each hand-over), and
// when the present stretch began.
std::atomic<int> g_turnHolders{0};
std::atomic<int> g_turnWaiters{0};
std::atomic<int> g_turnHanded{0};
std::atomic<uint32_t> g_turnWord{0};
std::atomic<uint64_t> g_turnStretch{0};

int TurnWidth() { return os::SpinAllowed() ? os::UsableCpus() - 1 : 0; }

bool TakeFree(std::atomic<int>* count, int limit) {
    int v = count->load(std::memory_order_relaxed);
    while (v < limit)
        if (count->compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

bool TakeHanded() {
    int v = g_turnHanded.load(std::memory_order_relaxed);
    while (v > 0)
        if (g_turnHanded.compare_exchange_weak(v, v - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

// The futex calls on a word the server's process shares (not private).
// True when woken or the word had changed; false on the time limit, a
// signal, or a kernel that refuses (then the wait was a pause instead).
bool SharedWait(const std::atomic<uint32_t>* word, uint32_t expected, int64_t relNanos) {
    timespec rel{static_cast<time_t>(relNanos / 1000000000), static_cast<long>(relNanos % 1000000000)};
    if (os::g_futexCall(word, FUTEX_WAIT, expected, &rel) == 0) return true;
    if (errno == EAGAIN) return true;
    if (errno != ETIMEDOUT && errno != EINTR) os::g_futexPause(relNanos);
    return false;
}

// How long a stretch lasts with this many waiting: short enough that the
// waiters, handed the turn one after another, each have it within
// kChannelTurnGiveUpNanos, instead of giving up (a wake that preempts a
// spinner or the server) and waiting again.
uint64_t StretchFor(uint64_t waiters) {
    uint64_t share = timing::kChannelTurnGiveUpNanos / (waiters + 1);
    return share < timing::kChannelTurnNanos ? share : timing::kChannelTurnNanos;
}

// The session's turn page, once this process has it (never unmapped: a
// lease may point at it), and whether it was asked for.
std::atomic<TurnPage*> g_page{nullptr};
std::atomic<bool> g_pageAsked{false};

constexpr uint64_t kLease = timing::kChannelTurnLeaseNanos;

// A lease taken now: its end, never 0, the low bit clear.
uint64_t LeaseValue(uint64_t now) { return ((now + kLease) | 2u) & ~uint64_t{1}; }

// Takes slot i if it is free, its lease is over, or it says what no lease
// says (a lease from the future); a waiter also takes one handed over.
bool TakeSlot(TurnPage* page, unsigned i, uint64_t now, uint64_t mine, bool waiter) {
    uint64_t v = page->slot[i].load(std::memory_order_relaxed);
    uint64_t end = v & ~uint64_t{1};
    bool takeable = v == 0 || end <= now || end > now + kLease || (waiter && (v & 1) != 0);
    return takeable && page->slot[i].compare_exchange_strong(v, mine, std::memory_order_acquire,
                                                              std::memory_order_relaxed);
}

void WakeShared(std::atomic<uint32_t>* word) { os::g_futexCall(word, FUTEX_WAKE, 1, nullptr); }

ChannelTurn PageTurnTake(TurnPage* page, int width, ChannelTurnLease* lease) {
    unsigned n = width < static_cast<int>(kTurnSlots) ? static_cast<unsigned>(width) : kTurnSlots;
    uint64_t now = os::MonotonicNanos();
    uint64_t mine = LeaseValue(now);
    lease->page = page;
    lease->value = mine;
    for (unsigned i = 0; i < n; ++i) {
        if (TakeSlot(page, i, now, mine, false)) {
            lease->slot = i;
            return kTurnHeld;
        }
    }
    // As in a process: the first waiter starts the stretch. A count left
    // by a waiter that died is seen by its stale look.
    uint64_t start = now;
    uint64_t seen = page->waiterSeen.load(std::memory_order_relaxed);
    if (page->waiters.fetch_add(1, std::memory_order_relaxed) == 0 || now - seen >= kLease)
        page->stretch.store(now, std::memory_order_relaxed);
    ChannelTurn got = kTurnRefused;
    for (;;) {
        uint32_t word = page->word.load(std::memory_order_acquire);
        page->waiterSeen.store(now, std::memory_order_relaxed);
        for (unsigned i = 0; i < n && got != kTurnHeld; ++i) {
            if (TakeSlot(page, i, now, mine, true)) {
                lease->slot = i;
                got = kTurnHeld;
            }
        }
        if (got == kTurnHeld || now - start >= timing::kChannelTurnGiveUpNanos) break;
        SharedWait(&page->word, word, static_cast<int64_t>(start + timing::kChannelTurnGiveUpNanos - now));
        if (g_page.load(std::memory_order_relaxed) != page) {
            // Forked meanwhile (a signal's handler): the page is not mapped here.
            lease->page = nullptr;
            return kTurnRefused;
        }
        now = os::MonotonicNanos();
        mine = LeaseValue(now);
        lease->value = mine;
    }
    page->waiters.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void PageTurnGive(const ChannelTurnLease& lease) {
    TurnPage* page = lease.page;
    if (g_page.load(std::memory_order_relaxed) != page) return;  // a forked child's: not mapped here
    std::atomic<uint64_t>& slot = page->slot[lease.slot];
    uint64_t v = lease.value;
    if (page->waiters.load(std::memory_order_relaxed) != 0) {
        uint64_t now = os::MonotonicNanos();
        uint64_t begun = page->stretch.load(std::memory_order_relaxed);
        if (now - page->waiterSeen.load(std::memory_order_relaxed) < kLease &&
            now - begun >= StretchFor(page->waiters.load(std::memory_order_relaxed)) &&
            page->stretch.compare_exchange_strong(begun, now, std::memory_order_relaxed)) {
            // Handed over: only a waiter takes it (the giver's next call
            // may be that waiter, once it finds no free turn).
            if (slot.compare_exchange_strong(v, LeaseValue(now) | 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
                page->word.fetch_add(1, std::memory_order_release);
                WakeShared(&page->word);
            }
            return;
        }
    }
    // Fails only when the lease ran out and another took it over.
    slot.compare_exchange_strong(v, 0, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace

bool ChannelTurnPageCreate(int* fd) {
    int m = os::MemfdCreate("zoder-session-turns", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0) return false;
    if (os::Ftruncate(m, static_cast<off_t>(kTurnPageSize)) != 0 ||
        os::Seals(m, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(m);
        return false;
    }
    *fd = m;
    return true;
}

bool ChannelTurnPageAdopt(int fd) {
    struct stat st;
    int seals = os::Seals(fd, 0);
    if (seals < 0 || (static_cast<unsigned>(seals) & kNeededSeals) != kNeededSeals || fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != kTurnPageSize)
        return false;
    void* p = os::Mmap(kTurnPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (p == MAP_FAILED) return false;
    // A forked child asks for its own (and holds none of its parent's turns).
    if (os::Madvise(p, kTurnPageSize, MADV_DONTFORK) != 0) {
        munmap(p, kTurnPageSize);
        return false;
    }
    g_page.store(static_cast<TurnPage*>(p), std::memory_order_release);
    return true;
}

bool ChannelTurnPageClaim() {
    return !g_pageAsked.load(std::memory_order_relaxed) && !g_pageAsked.exchange(true, std::memory_order_relaxed);
}

ChannelTurn ChannelTurnTake(bool session, ChannelTurnLease* lease) {
    int width = TurnWidth();
    if (width <= 0) return kTurnNone;
    TurnPage* page = session ? g_page.load(std::memory_order_acquire) : nullptr;
    if (page != nullptr) return PageTurnTake(page, width, lease);
    lease->page = nullptr;
    if (TakeFree(&g_turnHolders, width)) return kTurnHeld;
    // The first waiter starts the stretch: the holders keep their turns
    // for kChannelTurnNanos from now.
    uint64_t start = os::MonotonicNanos();
    if (g_turnWaiters.fetch_add(1, std::memory_order_relaxed) == 0)
        g_turnStretch.store(start, std::memory_order_relaxed);
    ChannelTurn got = kTurnHeld;
    for (;;) {
        uint32_t word = g_turnWord.load(std::memory_order_acquire);
        if (TakeHanded() || TakeFree(&g_turnHolders, width)) break;
        // A holder kept from running (stopped, or on a CPU taken by
        // others) holds nobody up for long: past this, sleep for the answer.
        uint64_t now = os::MonotonicNanos();
        if (now - start >= timing::kChannelTurnGiveUpNanos) {
            got = kTurnRefused;
            break;
        }
        os::FutexWait(&g_turnWord, word, static_cast<int64_t>(start + timing::kChannelTurnGiveUpNanos - now));
    }
    g_turnWaiters.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void ChannelTurnGive(const ChannelTurnLease& lease) {
    if (lease.page != nullptr) {
        PageTurnGive(lease);
        return;
    }
    if (g_turnWaiters.load(std::memory_order_relaxed) > 0) {
        uint64_t now = os::MonotonicNanos();
        uint64_t begun = g_turnStretch.load(std::memory_order_relaxed);
        if (now - begun >= StretchFor(static_cast<uint64_t>(g_turnWaiters.load(std::memory_order_relaxed))) &&
            g_turnStretch.compare_exchange_strong(begun, now, std::memory_order_relaxed)) {
            // Handed over, still counted as held: no free turn appears, so
            // a waiter takes it (the woken one, or whichever looks first,
            // which may be the giver's own next call, as a waiter).
            g_turnHanded.fetch_add(1, std::memory_order_release);
            g_turnWord.fetch_add(1, std::memory_order_release);
            os::FutexWake(&g_turnWord, 1);
            return;
        }
    }
    g_turnHolders.fetch_sub(1, std::memory_order_release);
}

bool ChannelSpinEnter() {
    if (!os::SpinAllowed()) return false;
    int cap = os::UsableCpus() - 1;
    if (g_spinners.fetch_add(1, std::memory_order_relaxed) < cap) return true;
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void ChannelSpinLeave() { g_spinners.fetch_sub(1, std::memory_order_relaxed); }

void ChannelSpinAfterForkChild() {
    g_spinners.store(0, std::memory_order_relaxed);
    g_turnHolders.store(0, std::memory_order_relaxed);
    g_turnWaiters.store(0, std::memory_order_relaxed);
    g_turnHanded.store(0, std::memory_order_relaxed);
    g_page.store(nullptr, std::memory_order_relaxed);  // not mapped in the child
    g_pageAsked.store(false, std::memory_order_relaxed);
}

bool ChannelTake(ChannelControl* ctl, uint32_t seq) {
    uint32_t t = ctl->takenSeq.load(std::memory_order_seq_cst);
    while (t != (seq | kSeqWithdrawn)) {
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
    int m = os::MemfdCreate("zoder-session", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0) {
        if (OsSysClassify(errno) == kSysUnsupported)
            unavailable.store(true, std::memory_order_relaxed);
        return false;
    }
    if (os::Ftruncate(m, static_cast<off_t>(size)) != 0 ||
        os::Seals(m, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(m);
        return false;
    }
    void* p = os::Mmap(size, PROT_READ | PROT_WRITE, MAP_SHARED, m);
    if (p == MAP_FAILED) {
        close(m);
        return false;
    }
    // A forked child must never write into its parent's connection.
    if (os::Madvise(p, size, MADV_DONTFORK) != 0) {
        munmap(p, size);
        close(m);
        return false;
    }
    c->base = static_cast<unsigned char*>(p);
    c->size = size;
    *fd = m;
    return true;
}

void ChannelMessage(msghdr* msg, iovec* iov, void* control, size_t controlSize) {
    std::memset(msg, 0, sizeof *msg);
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_control = control;
    msg->msg_controllen = controlSize;
}

ssize_t ChannelSendWithFd(int sock, const void* bytes, size_t n, int fd, int flags) {
    iovec iov{const_cast<void*>(bytes), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg;
    ChannelMessage(&msg, &iov, control, sizeof control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ssize_t sent;
    do {
        sent = os::SendMsg(sock, &msg, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

int ChannelOffer(int sock, int fd, size_t size) {
    unsigned char frame[kFrameHeaderSize + 8];
    FrameHeaderPut(frame, kFrameRegion, 8);
    PutU64(frame + kFrameHeaderSize, size);
    ssize_t n = ChannelSendWithFd(sock, frame, sizeof frame, fd, 0);
    if (n < 0) return errno;
    iovec iov;
    // The descriptor went with the first part; the rest goes without it.
    iov.iov_base = frame + n;
    iov.iov_len = sizeof frame - static_cast<size_t>(n);
    bool sentAny = false;
    return iov.iov_len == 0 ? 0 : SessionSendAll(sock, &iov, 1, &sentAny);
}

bool ChannelAdopt(int fd, uint64_t size, Channel* c) {
    struct stat st;
    int seals = os::Seals(fd, 0);
    bool ok = seals >= 0 && (static_cast<unsigned>(seals) & kNeededSeals) == kNeededSeals &&
              fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
              size >= kChannelDataOffset + kChannelFirstData && size <= kChannelDataOffset + kChannelMaxData;
    void* p = MAP_FAILED;
    if (ok) p = os::Mmap(static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd);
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

int ChannelWake(int sock) {
    unsigned char frame[kFrameHeaderSize];
    FrameHeaderPut(frame, kFrameWake, 0);
    for (;;) {
        ssize_t n = os::Send(sock, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof frame)) return 0;
        if (n >= 0) return EPIPE;  // a part of a frame: never with frames this small
        if (errno == EINTR) continue;
        return OsSysClassify(errno) == kSysWouldBlock ? 0 : errno;
    }
}

void ChannelWakeClient(ChannelControl* ctl) {
    // A failed wake needs nothing more: the client looks again each slice.
    if (ctl->clientSleeping.load(std::memory_order_seq_cst) != 0)
        os::g_futexCall(&ctl->ansSeq, FUTEX_WAKE, 1, nullptr);
}

// Client, after a slice asleep: kChannelAnswered while the server is still
// there (a wake frame left on the socket is taken), else what ended it.
static ChannelWait LookAtSocket(int sock, ChannelControl* ctl, uint32_t seq) {
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        int n = os::Poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kChannelBroken;
        if (n == 0 || ctl->ansSeq.load(std::memory_order_acquire) == seq) return kChannelAnswered;
        // Not answered, so what waits on the socket is a wake frame, or
        // the end of the connection.
        unsigned char frame[kFrameHeaderSize];
        ssize_t got = os::Recv(sock, frame, sizeof frame, MSG_WAITALL);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            // An answer published just before the server went still counts.
            return ctl->ansSeq.load(std::memory_order_acquire) == seq ? kChannelAnswered : kChannelGone;
        }
        unsigned char type;
        uint32_t payload;
        if (got != static_cast<ssize_t>(sizeof frame) || !FrameHeaderGet(frame, &type, &payload) ||
            type != kFrameWake || payload != 0)
            return kChannelBroken;
    }
}

ChannelWait ChannelAwaitAnswer(int sock, ChannelControl* ctl, uint32_t seq, ChannelSpin* spin) {
    auto answered = [ctl, seq] { return ctl->ansSeq.load(std::memory_order_acquire) == seq; };
    if (spin->Spin(answered)) return kChannelAnswered;
    ChannelWait result = kChannelAnswered;
    uint32_t now = ChannelStoreThenLoad(ctl->clientSleeping, 1, ctl->ansSeq);
    uint64_t start = os::MonotonicNanos();
    for (;; now = ctl->ansSeq.load(std::memory_order_seq_cst)) {
        if (now == seq) break;
        if (SharedWait(&ctl->ansSeq, now, timing::kChannelSleepSliceNanos)) continue;
        if (answered()) break;
        result = LookAtSocket(sock, ctl, seq);
        if (result != kChannelAnswered || answered()) break;
        if (os::MonotonicNanos() - start >= timing::kSessionWaitNanos) {
            result = kChannelTimeout;
            break;
        }
    }
    ctl->clientSleeping.store(0, std::memory_order_relaxed);
    return result;
}
