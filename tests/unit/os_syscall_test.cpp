// The system-call table: every wrapper it makes consults the fault seam, a
// failed one returns its failure as the call itself would, the log shows
// the calls its rows say, and every OsCall has a name of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/os_syscall.h"
#include "platform/test_control.h"
#include "tests/unit/test_support.h"

// The count file forgotten, as after a fork (platform/os_fork.cpp).
void OsProcessCountAfterForkChild();

namespace {

// The table's rows, as the wrappers were made from them.
struct WrapperRow {
    const char* name;
    OsCall call;
    bool logged;
};
#define OS_LOGGED true
#define OS_UNLOGGED false
#define OS_SYSCALL(call, log) constexpr bool kLogged_##call = log;
#include "platform/os_syscall_table.h"
#define OS_WRAPPER(call, type, name, params, failure, expr) {#name, OSCALL_##call, kLogged_##call},
const WrapperRow kWrappers[] = {
#include "platform/os_syscall_table.h"
};
#define OS_SYSCALL(call, log) {#call, OSCALL_##call},
const std::pair<const char*, OsCall> kSysCalls[] = {
#include "platform/os_syscall_table.h"
};
#undef OS_LOGGED
#undef OS_UNLOGGED

// A code none of the probes below gets from the system itself, so that a
// probe that reaches the kernel cannot pass.
constexpr int kArmed = EDOM;

void* Nothing(void*) { return nullptr; }

// Each wrapper called as harmlessly as it can be (arguments the kernel
// would refuse, or calls that change nothing), returning the error it gave:
// errno for the calls that set it, the result for those that return one.
int ErrnoOf(long rc) { return rc == -1 ? errno : 0; }

const std::map<std::string, std::function<int()>>& Probes() {
    static const std::map<std::string, std::function<int()>> probes = {
        {"Socket", [] { return ErrnoOf(os::Socket(-1, SOCK_STREAM, 0)); }},
        {"Connect", [] { return ErrnoOf(os::Connect(-1, nullptr, 0)); }},
        {"Accept", [] { return ErrnoOf(os::Accept(-1, 0)); }},
        {"GetSockOpt",
         [] {
             int v = 0;
             socklen_t len = sizeof v;
             return ErrnoOf(os::GetSockOpt(-1, SOL_SOCKET, SO_TYPE, &v, &len));
         }},
        {"SetSockOpt",
         [] {
             int v = 0;
             return ErrnoOf(os::SetSockOpt(-1, SOL_SOCKET, SO_RCVBUF, &v, sizeof v));
         }},
        {"SendMsg",
         [] {
             msghdr m{};
             return ErrnoOf(os::SendMsg(-1, &m, 0));
         }},
        {"Send", [] { return ErrnoOf(os::Send(-1, "x", 1, 0)); }},
        {"RecvMsg",
         [] {
             msghdr m{};
             return ErrnoOf(os::RecvMsg(-1, &m, 0));
         }},
        {"Recv",
         [] {
             char c;
             return ErrnoOf(os::Recv(-1, &c, 1, 0));
         }},
        {"Poll", [] { return ErrnoOf(os::Poll(nullptr, 0, 0)); }},
        {"EpollCreate", [] { return ErrnoOf(os::EpollCreate(-1)); }},
        {"EpollCtl", [] { return ErrnoOf(os::EpollCtl(-1, EPOLL_CTL_DEL, -1, nullptr)); }},
        {"EpollWait",
         [] {
             epoll_event ev;
             return ErrnoOf(os::EpollWait(-1, &ev, 1, 0));
         }},
        {"MemfdCreate", [] { return ErrnoOf(os::MemfdCreate("probe", ~0u)); }},
        {"Ftruncate", [] { return ErrnoOf(os::Ftruncate(-1, 0)); }},
        {"Seals", [] { return ErrnoOf(os::Seals(-1, 0)); }},
        {"Mmap",
         [] {
             void* p = os::Mmap(0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1);
             return p == MAP_FAILED ? errno : 0;
         }},
        {"Madvise", [] { return ErrnoOf(os::Madvise(reinterpret_cast<void*>(1), 1, MADV_NORMAL)); }},
        {"Mkdir", [] { return ErrnoOf(os::Mkdir("", 0700)); }},
        {"Pipe",
         [] {
             int fds[2];
             return ErrnoOf(os::Pipe(fds, -1));
         }},
        {"FileFlags", [] { return ErrnoOf(os::FileFlags(-1, -1)); }},
        {"Lstat",
         [] {
             struct stat st;
             return ErrnoOf(os::Lstat("", &st));
         }},
        {"Stat",
         [] {
             struct stat st;
             return ErrnoOf(os::Stat("", &st));
         }},
        {"ThreadCreate",
         [] {
             pthread_t t;
             int err = os::ThreadCreate(&t, Nothing, nullptr);
             if (err == 0) pthread_join(t, nullptr);
             return err;
         }},
        {"ThreadCreateWith",
         [] {
             pthread_t t;
             int err = os::ThreadCreateWith(&t, nullptr, Nothing, nullptr);
             if (err == 0) pthread_join(t, nullptr);
             return err;
         }},
        {"Open", [] { return ErrnoOf(os::Open("", O_RDONLY, 0)); }},
        {"SignalMask",
         [] {
             sigset_t old;
             return os::SignalMask(SIG_BLOCK, nullptr, &old);
         }},
        {"SignalAction",
         [] {
             struct sigaction old;
             return ErrnoOf(os::SignalAction(SIGURG, nullptr, &old));
         }},
        {"Read",
         [] {
             char c;
             return ErrnoOf(os::Read(-1, &c, 1));
         }},
        {"ReadAt",
         [] {
             char c;
             return ErrnoOf(os::ReadAt(-1, &c, 1, 0));
         }},
        {"Write", [] { return ErrnoOf(os::Write(-1, "x", 1)); }},
        {"WriteAt", [] { return ErrnoOf(os::WriteAt(-1, "x", 1, 0)); }},
        {"Close", [] { return ErrnoOf(os::Close(-1)); }},
        {"Fstat",
         [] {
             struct stat st;
             return ErrnoOf(os::Fstat(-1, &st));
         }},
        {"Seek", [] { return ErrnoOf(os::Seek(-1, 0, SEEK_SET)); }},
        {"Dup2", [] { return ErrnoOf(os::Dup2(-1, -1)); }},
        {"FileLock",
         [] {
             struct flock fl{};
             return ErrnoOf(os::FileLock(-1, F_OFD_GETLK, &fl));
         }},
        {"Unlink", [] { return ErrnoOf(os::Unlink("")); }},
        {"Rename", [] { return ErrnoOf(os::Rename("", "")); }},
        {"DataSync", [] { return ErrnoOf(os::DataSync(-1)); }},
        {"Chdir", [] { return ErrnoOf(os::Chdir("")); }},
        {"Munmap", [] { return ErrnoOf(os::Munmap(reinterpret_cast<void*>(1), 1)); }},
        {"GetLimit",
         [] {
             rlimit lim;
             return ErrnoOf(os::GetLimit(-1, &lim));
         }},
        {"SetLimit",
         [] {
             rlimit lim{0, 0};
             return ErrnoOf(os::SetLimit(-1, &lim));
         }},
        {"Bind", [] { return ErrnoOf(os::Bind(-1, nullptr, 0)); }},
        {"Listen", [] { return ErrnoOf(os::Listen(-1, 1)); }},
        {"Shutdown", [] { return ErrnoOf(os::Shutdown(-1, SHUT_RDWR)); }},
        {"Kill", [] { return ErrnoOf(os::Kill(getpid(), 0)); }},
        {"SignalThread", [] { return os::SignalThread(pthread_self(), 0); }},
        {"SignalWait",
         [] {
             // One SIGURG pending and blocked: a wait that reached the
             // kernel would take it at once.
             sigset_t set, old;
             sigemptyset(&set);
             sigaddset(&set, SIGURG);
             pthread_sigmask(SIG_BLOCK, &set, &old);
             raise(SIGURG);
             int sig = 0;
             int err = os::SignalWait(&set, &sig);
             timespec none = {0, 0};
             while (sigtimedwait(&set, nullptr, &none) == SIGURG) {
             }
             pthread_sigmask(SIG_SETMASK, &old, nullptr);
             return err;
         }},
        {"Fork",
         [] {
             pid_t child = os::Fork();
             if (child == 0) _exit(0);
             if (child > 0) waitpid(child, nullptr, 0);
             return child < 0 ? errno : 0;
         }},
        {"ExecPath",
         [] {
             char* const argv[] = {nullptr};
             return ErrnoOf(os::ExecPath("", argv));
         }},
        {"WaitPid", [] { return ErrnoOf(os::WaitPid(-1, nullptr, WNOHANG)); }},
        {"NewSession", [] { return ErrnoOf(os::NewSession()); }},
        {"NewGroup", [] { return ErrnoOf(os::NewGroup()); }},
        {"SystemFutex",
         [] {
             static uint32_t word = 0;
             return ErrnoOf(os::SystemFutex(&word, FUTEX_WAIT_PRIVATE, 1, nullptr));
         }},
        {"Sleep",
         [] {
             timespec none = {0, 0};
             return ErrnoOf(os::Sleep(&none, nullptr));
         }},
        {"Yield", [] { return ErrnoOf(os::Yield()); }},
        {"Pause", [] { return ErrnoOf(os::Pause()); }},  // reached the kernel: waits until the test's time is out
        {"GetAffinity",
         [] {
             cpu_set_t set;
             return ErrnoOf(os::GetAffinity(&set));
         }},
    };
    return probes;
}

class OsSyscallTable : public ::testing::Test {
protected:
    void SetUp() override { OsTestReset(); }
    void TearDown() override { OsTestReset(); }
};

TEST_F(OsSyscallTable, EveryWrapperFailsWithTheArmedCodeWithoutMakingTheCall) {
    std::set<std::string> probed;
    for (const WrapperRow& row : kWrappers) {
        auto probe = Probes().find(row.name);
        if (probe == Probes().end()) {
            ADD_FAILURE() << "no probe for the wrapper " << row.name;
            continue;
        }
        probed.insert(row.name);
        OsTestFail(row.call, 1, kArmed);
        errno = 0;
        EXPECT_EQ(probe->second(), kArmed) << row.name;
        EXPECT_EQ(OsTestFailsLeft(row.call), 0u) << row.name << " did not consult " << OsCallName(row.call);
        OsTestReset();
    }
    for (const auto& probe : Probes()) EXPECT_EQ(probed.count(probe.first), 1u) << probe.first << " is in no row";
}

// The nth call counts calls of its row: a fault armed for the second call
// lets the first through, and stops only the second.
TEST_F(OsSyscallTable, AFaultArmedForTheNthCallLetsTheEarlierOnesThrough) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    OsTestFail(OSCALL_SysFstat, 2, kArmed);
    struct stat st;
    EXPECT_EQ(os::Fstat(fds[0], &st), 0);
    EXPECT_EQ(OsTestFailsLeft(OSCALL_SysFstat), 1u);
    errno = 0;
    EXPECT_EQ(os::Fstat(fds[0], &st), -1);
    EXPECT_EQ(errno, kArmed);
    EXPECT_EQ(OsTestFailsLeft(OSCALL_SysFstat), 0u);
    EXPECT_EQ(os::Fstat(fds[0], &st), 0);
    close(fds[0]);
    close(fds[1]);
}

// A descriptor whose close failed at the seam is still open: the call was
// not made, as the failure says.
TEST_F(OsSyscallTable, ACloseFailedAtTheSeamLeavesTheDescriptorOpen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    OsTestFail(OSCALL_SysClose, 1, EIO);
    EXPECT_EQ(os::Close(fds[0]), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(os::Close(fds[0]), 0);
    EXPECT_EQ(os::Close(fds[1]), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

// A logged row's calls show in the call log under the row's name; the
// unlogged ones (the signal mask around every exported function, the
// futex and the scheduler calls made as timing has it) never do.
TEST_F(OsSyscallTable, TheLogShowsTheCallsOfLoggedRowsOnly) {
    for (const WrapperRow& row : kWrappers) {
        auto probe = Probes().find(row.name);
        if (probe == Probes().end()) continue;  // reported by the test above
        OsTestFail(row.call, 1, kArmed);  // the call itself is not made
        OsTestRecord(true);
        probe->second();
        std::string log = Log();
        if (row.logged)
            EXPECT_EQ(log, OsCallName(row.call)) << row.name;
        else
            EXPECT_EQ(log, "") << row.name;
        OsTestReset();
    }
    bool anyUnlogged = false;
    for (const WrapperRow& row : kWrappers) anyUnlogged = anyUnlogged || !row.logged;
    EXPECT_TRUE(anyUnlogged);
    EXPECT_FALSE(kLogged_SysSignalMask);
    EXPECT_FALSE(kLogged_SysSignalAction);
    EXPECT_FALSE(kLogged_SysFutex);
}

// Every OsCall has a name, none shared, and a system call's name is its
// row's.
TEST_F(OsSyscallTable, EveryCallHasANameOfItsOwn) {
    std::set<std::string> names;
    for (int i = 0; i < OSCALL_COUNT; ++i) {
        const char* name = OsCallName(static_cast<OsCall>(i));
        ASSERT_NE(name, nullptr) << i;
        EXPECT_STRNE(name, "") << i;
        EXPECT_STRNE(name, "?") << i;
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
    }
    EXPECT_STREQ(OsCallName(OSCALL_COUNT), "?");
    for (const auto& row : kSysCalls) EXPECT_STREQ(OsCallName(row.second), row.first);
    EXPECT_STREQ(OsCallName(OSCALL_SupportInit), "SupportInit");
    EXPECT_STREQ(OsCallName(OSCALL_ProcessCountRead), "ProcessCountRead");
}

// What each errno means to the callers: the one place that decides.
TEST_F(OsSyscallTable, TheClassifierSaysWhatEachCodeMeans) {
    struct Row {
        int err;
        OsSysOutcome outcome;
    } rows[] = {
        {EINTR, kSysInterrupted}, {EAGAIN, kSysWouldBlock},   {EWOULDBLOCK, kSysWouldBlock},
        {EPIPE, kSysPeerGone},    {ECONNRESET, kSysPeerGone}, {EMFILE, kSysNoRoom},
        {ENFILE, kSysNoRoom},     {ENOBUFS, kSysNoRoom},      {ENOMEM, kSysNoRoom},
        {ENOSYS, kSysUnsupported}, {EPERM, kSysUnsupported},  {EACCES, kSysUnsupported},
        {EINVAL, kSysUnsupported}, {ETIMEDOUT, kSysTimedOut}, {EEXIST, kSysExists},
        {ENOENT, kSysMissing},    {ECONNABORTED, kSysAborted}, {EIO, kSysFailed},
        {EBADF, kSysFailed},      {ECONNREFUSED, kSysFailed}, {ENOSPC, kSysFailed},
        {0, kSysFailed},
    };
    for (const Row& row : rows) EXPECT_EQ(OsSysClassify(row.err), row.outcome) << row.err;
}

// The count of the process's threads reads /proc through the table's
// wrappers: an interrupted read is made again, a failed open or read gives
// no count, and the next look finds the file anew.
TEST_F(OsSyscallTable, TheThreadCountReadsThroughTheSeam) {
    char state = 0;
    long threads = 0;
    struct Row {
        OsCall call;
        int err;
        unsigned count;
        bool read;
    } rows[] = {
        {OSCALL_SysRead, EINTR, 3, true},
        {OSCALL_SysRead, EIO, 1, false},
        {OSCALL_SysOpen, EMFILE, 1, false},
        {OSCALL_SysFstat, EBADF, 1, false},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(OsOpenProcessCount());
        if (row.call == OSCALL_SysOpen || row.call == OSCALL_SysFstat) {
            // Made to look closed by the host, so that the count opens anew.
            kOsProcessCountRow.forkChild();
        }
        OsTestFail(row.call, 1, row.err, row.count);
        EXPECT_EQ(OsReadProcessCount(&state, &threads), row.read) << OsCallName(row.call) << " " << row.err;
        EXPECT_EQ(OsTestFailsLeft(row.call), 0u) << OsCallName(row.call) << " " << row.err;
        OsTestReset();
        EXPECT_TRUE(OsReadProcessCount(&state, &threads));
        EXPECT_GE(threads, 1);
    }
}

}  // namespace
