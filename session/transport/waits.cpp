#include "session/transport/waits.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "platform/os_syscall.h"
#include "session/wire/frame.h"

namespace {

// Threads of this process spinning now, for the cap.
std::atomic<int> g_spinners{0};

}  // namespace

bool RegionSpinEnter() {
    if (!os::SpinAllowed()) return false;
    int cap = os::UsableCpus() - 1;
    if (g_spinners.fetch_add(1, std::memory_order_relaxed) < cap) return true;
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void RegionSpinLeave() { g_spinners.fetch_sub(1, std::memory_order_relaxed); }

void RegionSpinAfterForkChild() {
    g_spinners.store(0, std::memory_order_relaxed);
    TurnsAfterForkChild();
}

int RegionWakeServer(int sock) {
    unsigned char frame[kFrameHeaderSize];
    FrameHeaderPut(frame, kFrameWake, 0);
    for (;;) {
        ssize_t n = os::Send(sock, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof frame)) return 0;
        if (n >= 0) return EPIPE;  // a part of a frame: never with frames this small
        if (OsSysClassify(errno) == kSysInterrupted) continue;
        return OsSysClassify(errno) == kSysWouldBlock ? 0 : errno;
    }
}

void RegionWakeClient(RegionControl* ctl) {
    // A failed wake needs nothing more: the client looks again each slice.
    if (ctl->clientSleeping.load(std::memory_order_seq_cst) != 0)
        os::FutexWakeShared(&ctl->ansSeq, 1);
}

// Client, after a slice asleep: kRegionAnswered while the server is still
// there (a wake frame left on the socket is taken), else what ended it.
static RegionWait LookAtSocket(int sock, RegionControl* ctl, uint32_t seq) {
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        int n = os::Poll(&p, 1, 0);
        if (n < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        if (n < 0) return kRegionBroken;
        if (n == 0 || ctl->ansSeq.load(std::memory_order_acquire) == seq) return kRegionAnswered;
        // Not answered, so what waits on the socket is a wake frame, or
        // the end of the connection.
        unsigned char frame[kFrameHeaderSize];
        ssize_t got = os::Recv(sock, frame, sizeof frame, MSG_WAITALL);
        if (got < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        if (got == 0 || (got < 0 && OsSysClassify(errno) == kSysPeerGone)) {
            // An answer published just before the server went still counts.
            return ctl->ansSeq.load(std::memory_order_acquire) == seq ? kRegionAnswered : kRegionGone;
        }
        unsigned char type;
        uint32_t payload;
        if (got != static_cast<ssize_t>(sizeof frame) || !FrameHeaderGet(frame, &type, &payload) ||
            type != kFrameWake || payload != 0)
            return kRegionBroken;
    }
}

RegionWait RegionAwaitAnswer(int sock, RegionControl* ctl, uint32_t seq, RegionSpin* spin) {
    auto answered = [ctl, seq] { return ctl->ansSeq.load(std::memory_order_acquire) == seq; };
    if (spin->Spin(answered, PeerWatch{TurnPageServerBeat(), &ctl->takenSeq, seq})) return kRegionAnswered;
    RegionWait result = kRegionAnswered;
    uint32_t now = RegionStoreThenLoad(ctl->clientSleeping, 1, ctl->ansSeq);
    uint64_t start = os::MonotonicNanos();
    for (;; now = ctl->ansSeq.load(std::memory_order_seq_cst)) {
        if (now == seq) break;
        if (os::FutexWaitShared(&ctl->ansSeq, now, timing::kRegionSleepSliceNanos)) continue;
        if (answered()) break;
        result = LookAtSocket(sock, ctl, seq);
        if (result != kRegionAnswered || answered()) break;
        if (os::MonotonicNanos() - start >= timing::kSessionWaitNanos) {
            result = kRegionTimeout;
            break;
        }
    }
    ctl->clientSleeping.store(0, std::memory_order_relaxed);
    return result;
}
