#include "session/server/loop.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>

#include "platform/os_futex.h"
#include "platform/os_syscall.h"
#include "session/policy.h"
#include "session/transport/waits.h"

namespace {

constexpr int kEvents = 64;
// While the loop spins, the descriptors are looked at once in this many
// looks at the work.
constexpr unsigned kChecksPerPoll = 64;
// Descriptors are looked at after this many rounds that found work, so
// that busy work cannot keep new connections out.
constexpr unsigned kRoundsPerPoll = 16;

int g_epoll = -1;
bool (*g_timerFn)() = nullptr;
uint64_t g_timerAt = 0;

// While the loop spins: work pending, or (every kChecksPerPoll looks)
// something on the descriptors, g_filesReady then.
const LoopWork* g_work = nullptr;
bool g_filesReady = false;
unsigned g_readyChecks = 0;
bool Ready() {
    if (g_work->pending()) return true;
    if (++g_readyChecks % kChecksPerPoll != 0) return false;
    pollfd p{g_epoll, POLLIN, 0};
    g_filesReady = os::Poll(&p, 1, 0) > 0;
    return g_filesReady;
}

bool Control(int op, LoopFile* f, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = f;
    return os::EpollCtl(g_epoll, op, f->fd, &ev) == 0;
}

}  // namespace

bool LoopInit() {
    g_epoll = os::EpollCreate(EPOLL_CLOEXEC);
    return g_epoll >= 0;
}

bool LoopAdd(LoopFile* f, uint32_t events) { return Control(EPOLL_CTL_ADD, f, events) || errno == EEXIST; }

bool LoopModify(LoopFile* f, uint32_t events) { return Control(EPOLL_CTL_MOD, f, events); }

void LoopRemove(LoopFile* f) { os::EpollCtl(g_epoll, EPOLL_CTL_DEL, f->fd, nullptr); }

void LoopTimerSet(uint64_t at, bool (*fn)()) {
    g_timerAt = at;
    g_timerFn = fn;
}

bool LoopTimerArmed() { return g_timerFn != nullptr; }

void LoopRun(const LoopWork& work) {
    g_work = &work;
    RegionSpin spin;
    unsigned rounds = 0;
    epoll_event events[kEvents];
    for (;;) {
        bool worked = work.serve();
        if (work.endTurn != nullptr) work.endTurn();
        if (worked && ++rounds % kRoundsPerPoll != 0) continue;
        int timeout = 0;
        if (!worked) {
            // Awake while work is likely soon, then asleep. The descriptors
            // are looked at now and then while awake.
            g_filesReady = false;
            if (spin.Spin(Ready)) {
                if (!g_filesReady) continue;
            } else {
                if (!work.beforeSleep()) continue;
                timeout = -1;
            }
        }
        if (g_timerFn != nullptr) {
            uint64_t now = os::MonotonicNanos();
            if (now >= g_timerAt && g_timerFn()) g_timerFn = nullptr;
            // Also a time the fn just set again.
            if (g_timerFn != nullptr && g_timerAt > now && timeout != 0)
                timeout = static_cast<int>((g_timerAt - now) / timing::kNanosPerMilli + 1);
        }
        int n = os::EpollWait(g_epoll, events, kEvents, timeout);  // a failure: a round with nothing seen
        for (int i = 0; i < n; ++i) {
            auto* f = static_cast<LoopFile*>(events[i].data.ptr);
            f->proc(f, events[i].events);
        }
        if (work.endTurn != nullptr) work.endTurn();
    }
}
