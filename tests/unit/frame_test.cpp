// The frame: module entry, its failure table, the exit routine and its
// order, registration, the refused-load contract, and the end of a process
// whose main ends with pthread_exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "package/frame.h"
#include "package/lifecycle.h"
#include "platform/os_services.h"
#include "vars/server.h"
#include "tests/unit/test_support.h"

namespace {

// The load's steps, in the order they must come: the support library,
// the exit routine (order 0xFF), the anchor block, then the two semaphores
// the server needs before it exists. Other calls may come between them.
const char* const kLoadSteps[] = {"SupportInit", "DosExitList 0xFF01", "WinInitialize",
                                  "DosCreateMutexSem", "DosCreateEventSem"};
constexpr size_t kLoadStepCount = sizeof kLoadSteps / sizeof kLoadSteps[0];

// The log's entries that are the step: the entry itself, or its name
// followed by arguments.
std::vector<size_t> StepAt(const std::vector<std::string>& log, const std::string& step) {
    std::vector<size_t> at;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i] == step || log[i].rfind(step + " ", 0) == 0) at.push_back(i);
    return at;
}

// The first `made` steps of the load each once, each after the one before
// it; the steps after them not at all (a load refused there goes no further).
void ExpectLoadSteps(size_t made) {
    std::vector<std::string> log;
    const std::string joined = Log();
    for (size_t at = 0, end; at < joined.size(); at = end + 1) {
        end = joined.find('\n', at);
        if (end == std::string::npos) end = joined.size();
        log.push_back(joined.substr(at, end - at));
    }
    size_t previous = 0;
    for (size_t k = 0; k < kLoadStepCount; ++k) {
        std::vector<size_t> at = StepAt(log, kLoadSteps[k]);
        if (k >= made) {
            EXPECT_TRUE(at.empty()) << kLoadSteps[k] << " after the load stopped, in:\n" << joined;
            continue;
        }
        ASSERT_EQ(at.size(), 1u) << kLoadSteps[k] << " not once, in:\n" << joined;
        if (k > 0) {
            EXPECT_GT(at[0], previous) << kLoadSteps[k] << " before " << kLoadSteps[k - 1] << ", in:\n"
                                       << joined;
        }
        previous = at[0];
    }
}

class Frame : public ::testing::Test {
protected:
    // FreshPackage(false) leaves the package unloaded, so a test can set up failures before it
    // calls ModuleEntry itself. Tests that want it already loaded pass true.
    void SetUp() override {
        FreshPackage(false);
        OsTestRecord(true);
    }
};

TEST_F(Frame, LoadRunsItsStepsInOrderAndSetsUpState) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    ExpectLoadSteps(kLoadStepCount);
    EXPECT_NE(hab, 0ul);
    EXPECT_NE(hmtxStart, 0ul);
    EXPECT_NE(hevReady, 0ul);
    EXPECT_EQ(tidServer.load(), 0ul);
    EXPECT_TRUE(PackageLoaded());
    // hevReady starts reset, hmtxStart unowned.
    EXPECT_EQ(DosWaitEventSem(hevReady, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
}

// One row per failure of the load: which call fails, with what, what the
// entry returns, what it prints, and how many of the load's steps it made.
struct LoadFailure {
    const char* name;
    OsCall call;
    long rc;
    ULONG entryResult;
    const char* stdoutText;
    size_t steps;
};

// Rows print by name in test listings, not as raw bytes.
void PrintTo(const LoadFailure& row, std::ostream* os) { *os << row.name; }

// Deriving from Frame gives each row its own unloaded package, so a failure in one row cannot leak
// into the next.
class FrameLoadFailure : public Frame, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(FrameLoadFailure, FailedLoadCallRefusesOrGoesOn) {
    const LoadFailure& row = GetParam();
    OsTestFail(row.call, 1, row.rc);
    testing::internal::CaptureStdout();
    ULONG result = ModuleEntry(0, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, row.entryResult);
    EXPECT_EQ(out, row.stdoutText);
    ExpectLoadSteps(row.steps);
    EXPECT_EQ(PackageLoaded(), row.entryResult == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FrameLoadFailure,
    ::testing::Values(
        LoadFailure{"SupportLibrary", OSCALL_SupportInit, 8, 0, "", 1},
        LoadFailure{"ExitList", OSCALL_DosExitList, 87, 1, "DosExitList returned 87\n", kLoadStepCount},
        LoadFailure{"ExitListLargeCode", OSCALL_DosExitList, 4294967295l, 1, "DosExitList returned 4294967295\n",
                    kLoadStepCount},
        LoadFailure{"AnchorBlock", OSCALL_WinInitialize, 0, 1, "", kLoadStepCount},
        LoadFailure{"StartMutex", OSCALL_DosCreateMutexSem, 100, 0, "", 4},
        LoadFailure{"ReadyEvent", OSCALL_DosCreateEventSem, 100, 0, "", kLoadStepCount}),
    [](const ::testing::TestParamInfo<LoadFailure>& p) { return std::string(p.param.name); });

TEST_F(Frame, FailedWinInitializeIsStoredAndStillTerminated) {
    OsTestFail(OSCALL_WinInitialize, 1, 0);
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    EXPECT_EQ(hab, 0ul);
    // Clears the load's calls from the log, so that the Win entry found below can come from the
    // exit routine alone.
    OsTestReset();
    OsTestRecord(true);
    OsTestRunExitList(TC_EXIT);
    // The exit routine does not skip a zero anchor block; it passes the 0 on to WinTerminate.
    EXPECT_EQ(Log("Win"), "WinTerminate 0");
}

TEST_F(Frame, FailedExitListRegistrationMeansNoCleanupAtEnd) {
    OsTestFail(OSCALL_DosExitList, 1, 87);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    testing::internal::GetCapturedStdout();
    HAB before = hab;
    OsTestRunExitList(TC_EXIT);
    EXPECT_EQ(hab, before);
    // The log was not reset, so the load's own WinInitialize is still there. A WinTerminate after
    // it would show that the routine had run although its registration failed.
    EXPECT_EQ(Log("Win"), "WinInitialize");
}

TEST_F(Frame, OtherFlagsPrintAndFailWithoutTouchingState) {
    // 0 and 1 are the flags the entry knows. These are the next two and the largest 32-bit value,
    // which must print unsigned.
    for (ULONG flag : {2ul, 3ul, 4294967295ul}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ModuleEntry(0, flag), 0ul);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ulFlag = " + std::to_string(flag) + "\n");
    }
    EXPECT_EQ(Log(), "");
    EXPECT_FALSE(PackageLoaded());
}

// Flag 1 reports success but makes no system call and keeps the handles. The cleanup belongs to
// the exit routine, which still needs them after this call.
TEST_F(Frame, FreeChangesNothing) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    HAB h = hab;
    HMTX m = hmtxStart;
    HEV e = hevReady;
    OsTestReset();
    OsTestRecord(true);
    EXPECT_EQ(ModuleEntry(0, 1), 1ul);
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(hab, h);
    EXPECT_EQ(hmtxStart, m);
    EXPECT_EQ(hevReady, e);
    EXPECT_TRUE(PackageLoaded());
}

TEST_F(Frame, NormalEndClosesServerThenReleasesAnchorBlock) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    RegisterInProcess();
    RunRexx("call ZodErValue 'X', 1");  // starts the server
    ASSERT_NE(tidServer.load(), 0ul);
    HAB h = hab;
    HEV request = g_serverHandOff.hevRequest, done = g_serverHandOff.hevDone;
    HMTX mutex = g_serverHandOff.hmtxRequest;
    OsTestReset();
    OsTestRecord(true);
    OsTestRunExitList(TC_EXIT);
    // The hand-off stays whole for the callers still in it; the state
    // turns every later one away. Nothing blocks (the server may wait
    // again meanwhile).
    std::string expected = "WinTerminate " + std::to_string(h) + "\nDosExitList 0x3";
    EXPECT_EQ(LogWithout("DosWaitEventSem"), expected);
    EXPECT_EQ(hab, 0ul);
    EXPECT_EQ(ServerState(), kClosed);
    EXPECT_EQ(g_serverHandOff.hevRequest, request);
    EXPECT_EQ(g_serverHandOff.hevDone, done);
    EXPECT_EQ(g_serverHandOff.hmtxRequest, mutex);
    EXPECT_NE(hmtxStart, 0ul);
    EXPECT_EQ(DosWaitEventSem(hevReady, SEM_IMMEDIATE_RETURN), NO_ERROR);  // untouched, posted
}

TEST_F(Frame, NormalEndWithNothingStartedStillTerminatesAnchorBlock) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    std::string h = std::to_string(hab);
    OsTestReset();
    OsTestRecord(true);
    OsTestRunExitList(TC_EXIT);
    // With no server there are no semaphores to close, so the log goes straight to WinTerminate
    // and the handing on.
    EXPECT_EQ(Log(), "WinTerminate " + h + "\nDosExitList 0x3");
    EXPECT_EQ(hab, 0ul);
}

TEST_F(Frame, FailedWinTerminateStillClearsAnchorBlockAndHandsOn) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    std::string h = std::to_string(hab);
    OsTestReset();
    OsTestRecord(true);
    // WinTerminate returns a truth value, so 0 is its failure.
    OsTestFail(OSCALL_WinTerminate, 1, 0);  // reports failure
    OsTestRunExitList(TC_EXIT);
    EXPECT_EQ(Log(), "WinTerminate " + h + "\nDosExitList 0x3");
    EXPECT_EQ(hab, 0ul);
}

// When the process dies by a trap, hard error or kill, the routine releases nothing: the anchor
// block keeps its value and the sole call is the one that passes control to the next routine.
TEST_F(Frame, AbnormalEndOnlyHandsOn) {
    for (ULONG code : {TC_HARDERROR, TC_TRAP, TC_KILLPROCESS}) {
        // Loads anew for each code, before recording starts, so that the load's calls stay out of
        // the log.
        FreshPackage(true);
        HAB h = hab;
        OsTestRecord(true);
        OsTestRunExitList(code);
        EXPECT_EQ(Log(), "DosExitList 0x3") << code;
        EXPECT_EQ(hab, h) << code;
    }
}

// Writes to stderr because the exit test matches its pattern against that stream. An exit routine
// has to finish with EXLST_EXIT, or the routines after it would not get their turn.
void EarlyRoutine(ULONG) {
    std::fprintf(stderr, "early hab=%lu\n", hab.load());
    DosExitList(EXLST_EXIT, EarlyRoutine);
}

// The code tells how the process ended, not its exit status: after exit(3) it is still 0, a normal
// end.
void LateRoutine(ULONG code) {
    std::fprintf(stderr, "late hab=%lu code=%lu\n", hab.load(), code);
    DosExitList(EXLST_EXIT, LateRoutine);
}

TEST_F(Frame, ExitRoutineRunsAtRealProcessEndInItsOrder) {
    // A routine of order 0x10 runs before the package's (0xFF) and sees the
    // anchor block; one added later with order 0xFF runs after it and sees
    // it released.
    EXPECT_EXIT(
        {
            FreshPackage(true);
            DosExitList(0xFF01, LateRoutine);
            DosExitList(0x1001, EarlyRoutine);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "early hab=[1-9][0-9]*\nlate hab=0 code=0\n");
}

// Must match the package's own table in names and order. If a name is added there, add it here and
// raise the failure count of 7 in the registration test.
const char* const kTableOrder[] = {"ZodErPrfOpen", "ZodErPrfClose", "ZodErPrfFlush", "ZodErValue",
                                   "ZodErDrop",    "ZolLoadFuncs",  "ZolDropFuncs"};

// The log a walk of the function-name table leaves, one entry per name.
std::string WalkLog(bool registering) {
    // The newline goes before each name but the first, since Log() has none at its end. The first
    // registering entry reads "RexxRegisterFunctionDll ZodErPrfOpen ZODER ZodErPrfOpen".
    std::string log;
    for (const char* name : kTableOrder) {
        if (!log.empty()) log += "\n";
        log += registering ? std::string("RexxRegisterFunctionDll ") + name + " ZODER " + name
                           : std::string("RexxDeregisterFunction ") + name;
    }
    return log;
}

TEST_F(Frame, RegistrationWalksTheSevenNamesInTableOrderWhateverTheyReport) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    for (bool registering : {true, false}) {
        OsTestReset();
        OsTestRecord(true);
        // Every call failing (already registered, not registered) does not
        // stop the walk.
        OsTestFail(registering ? OSCALL_RexxRegisterFunctionDll : OSCALL_RexxDeregisterFunction, 1,
                   30, 7);
        // Despite the seven failures the function itself must succeed with an empty result. REXX
        // callers therefore do not learn from it whether a name was registered.
        CallResult r = CallFunction(registering ? ZolLoadFuncs : ZolDropFuncs, {});
        EXPECT_EQ(r.rc, 0ul);
        EXPECT_EQ(r.value, "");
        EXPECT_EQ(Log(), WalkLog(registering));
    }
}

TEST_F(Frame, RegistrationWithArgumentsIs40AndDoesNothing) {
    ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    OsTestReset();
    OsTestRecord(true);
    // The number of arguments decides, not their content: a null or empty argument is refused just
    // like "x".
    for (ExternalFunction* fn : {ZolLoadFuncs, ZolDropFuncs}) {
        EXPECT_EQ(CallFunction(fn, {"x"}).rc, 40ul);
        EXPECT_EQ(CallFunction(fn, {nullptr}).rc, 40ul);
        EXPECT_EQ(CallFunction(fn, {"", ""}).rc, 40ul);
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(Frame, AfterARefusedLoadEveryFunctionIs40AndTouchesNothing) {
    OsTestFail(OSCALL_DosCreateEventSem, 1, 100);
    ASSERT_EQ(ModuleEntry(0, 0), 0ul);
    // Also lifts the injected failure, so the 40s below come from the refused load and not from a
    // system call that fails again.
    OsTestReset();
    OsTestRecord(true);
    const std::initializer_list<const char*> none = {};
    // Without arguments these two return 0 in a loaded package, so here 40 can only mean that the
    // load was refused.
    EXPECT_EQ(CallFunction(ZolLoadFuncs, none).rc, 40ul);
    EXPECT_EQ(CallFunction(ZolDropFuncs, none).rc, 40ul);
    EXPECT_EQ(CallFunction(ZodErValue, {"A"}).rc, 40ul);
    EXPECT_EQ(CallFunction(ZodErValue, {"A", "1"}).rc, 40ul);
    EXPECT_EQ(CallFunction(ZodErDrop, {"A"}).rc, 40ul);
    EXPECT_EQ(CallFunction(ZodErPrfOpen, {"/tmp/x.ini"}).rc, 40ul);
    EXPECT_EQ(CallFunction(ZodErPrfClose, {"/tmp/x.ini"}).rc, 40ul);
    EXPECT_EQ(CallFunction(ZodErPrfFlush, {"/tmp/x.ini"}).rc, 40ul);
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(tidServer.load(), 0ul);
}


// --- The lifecycle table, walked row by row ---

// The rows the walks named, in the order their steps ran (fixed storage: a
// forked child records into it from inside fork).
struct SeenRows {
    int count;
    int rows[64];
};
SeenRows g_seen;
void NoteRow(int row) {
    if (g_seen.count < 64) g_seen.rows[g_seen.count++] = row;
}
std::vector<int> Seen() { return std::vector<int>(g_seen.rows, g_seen.rows + g_seen.count); }

typedef void (*Step)();
// Every row that has the step, each once, first to last (or last to first).
std::vector<int> RowsWith(Step LifecycleRow::*column, bool backward = false) {
    std::vector<int> rows;
    for (int i = 0; i < kLifecycleCount; ++i)
        if (kLifecycle[i]->*column != nullptr) rows.push_back(i);
    if (backward) std::reverse(rows.begin(), rows.end());
    return rows;
}
std::vector<int> Joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void WatchRows() {
    g_seen.count = 0;
    g_lifecycleTestWatch.store(NoteRow);
}

TEST(Lifecycle, TestResetRunsEveryRowsResetOnceFromFirstToLast) {
    FreshPackage();
    ASSERT_GT(RowsWith(&LifecycleRow::testReset).size(), 2u);
    WatchRows();
    FreshPackage(false);
    g_lifecycleTestWatch.store(nullptr);
    EXPECT_EQ(Seen(), RowsWith(&LifecycleRow::testReset));
    EXPECT_FALSE(PackageLoaded());  // the frame's row ran
}

bool ReadAll(int fd, void* buf, size_t cb) {
    char* p = static_cast<char*>(buf);
    while (cb > 0) {
        ssize_t n = read(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

// A real fork: prepare from the last row to the first, then parent (in the
// parent) or child (in the child) from the first to the last; the child's
// end then runs the exit steps from the last row to the first.
TEST(Lifecycle, ForkAndExitWalkTheRowsInTableOrder) {
    FreshPackage();
    ASSERT_GT(RowsWith(&LifecycleRow::forkChild).size(), 2u);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    WatchRows();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        SeenRows atFork = g_seen;
        g_seen.count = 0;
        ExitRoutine(TC_EXIT);
        SeenRows atExit = g_seen;
        bool ok = write(p[1], &atFork, sizeof atFork) == static_cast<ssize_t>(sizeof atFork) &&
                  write(p[1], &atExit, sizeof atExit) == static_cast<ssize_t>(sizeof atExit);
        _exit(ok ? 0 : 1);
    }
    g_lifecycleTestWatch.store(nullptr);
    ASSERT_GT(pid, 0);
    close(p[1]);
    std::vector<int> inParent = Seen();
    SeenRows atFork{}, atExit{};
    bool read = ReadAll(p[0], &atFork, sizeof atFork) && ReadAll(p[0], &atExit, sizeof atExit);
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<int> prepare = RowsWith(&LifecycleRow::forkPrepare, true);
    EXPECT_EQ(inParent, Joined(prepare, RowsWith(&LifecycleRow::forkParent)));
    g_seen = atFork;
    EXPECT_EQ(Seen(), Joined(prepare, RowsWith(&LifecycleRow::forkChild)));
    g_seen = atExit;
    EXPECT_EQ(Seen(), RowsWith(&LifecycleRow::atExit, true));
}

}  // namespace

// --- The end of a process whose main ends with pthread_exit ---

// The kernel's own count of threads, as /proc/self/status gives it.
long StatusThreads() {
    // Gives -1 if the file cannot be opened or has no such line. The number is read from just
    // after the eight characters of "Threads:", and atol skips the blank before it.
    std::FILE* f = std::fopen("/proc/self/status", "r");
    long n = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Threads:", 8) == 0) n = std::atol(line + 8);
    if (f != nullptr) std::fclose(f);
    return n;
}

TEST(ProcessEnd, TheCountIsOneReadOfThisProcess) {
    std::atomic<bool> stop{false};
    // A second thread that lives through the comparison, so the count must be at least 2 and a
    // constant 1 would not pass.
    std::thread other([&] {
        while (!stop) usleep(1000);
    });
    bool compared = false;
    // The count under test is taken between two readings of the status file and compared only when
    // those agree. Otherwise the round is repeated, up to 1000 times, and the test fails if no
    // round was quiet.
    for (int round = 0; round < 1000 && !compared; ++round) {
        long before = StatusThreads();
        char state = 0;
        long threads = 0;
        ASSERT_TRUE(OsReadProcessCount(&state, &threads));
        EXPECT_EQ(state, 'R');  // main, reading
        if (StatusThreads() != before) continue;  // a thread came or went meanwhile
        EXPECT_EQ(threads, before);
        EXPECT_GE(threads, 2);
        compared = true;
    }
    EXPECT_TRUE(compared);
    stop = true;
    other.join();
}

// The descriptor of the count's file, found among the open ones.
int CountFileDescriptor() {
    // The link of an open descriptor shows the process number, not "self", so the path is built
    // with getpid().
    std::string target = "/proc/" + std::to_string(getpid()) + "/stat";
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], buf[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, buf, sizeof buf - 1);
        // readlink does not end its text with a zero, so the string is built from the returned
        // length.
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) return fd;
    }
    return -1;
}

TEST(ProcessEnd, AHostThatTookTheCountsDescriptorKeepsItsFile) {
    char state;
    long threads;
    // The first read leaves the file open, which is what gives the search below something to find.
    ASSERT_TRUE(OsReadProcessCount(&state, &threads));
    int fd = CountFileDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // not inherited by programs run
    // The host closes it and gets the number back for a pipe of its own.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // dup2 closes the count's file and puts the pipe's write end under the same number in one
    // step. Closing p[1] then leaves fd as the only write end.
    ASSERT_EQ(dup2(p[1], fd), fd);
    close(p[1]);
    // Must notice that the number now belongs to another file and still deliver a count. The
    // second read checks that it goes on working after that, again without closing or reading the
    // pipe.
    EXPECT_TRUE(OsReadProcessCount(&state, &threads));
    EXPECT_TRUE(OsReadProcessCount(&state, &threads));
    // Still the host's pipe, open and unread.
    ASSERT_EQ(write(fd, "h", 1), 1);
    char c = 0;
    // Getting 'h' as the first byte also shows that nothing else was written to the pipe.
    ASSERT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'h');
    close(fd);
    close(p[0]);
}

// The package's threads leave the host's signals to the host's threads.
sigset_t g_packageMask;
// Set after the mask is stored. As an atomic it makes the mask visible to the test, which must not
// look at g_packageMask before seeing true.
std::atomic<bool> g_maskRead{false};
void ReadMask(ULONG) {
    // With a null set pthread_sigmask changes nothing and just reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &g_packageMask);
    g_maskRead = true;
}

TEST(PackageThreads, StartWithTheHostsSignalsBlockedAndLeaveTheCallersMask) {
    sigset_t callerBefore, callerAfter;
    pthread_sigmask(SIG_BLOCK, nullptr, &callerBefore);
    TID tid = 0;
    g_maskRead = false;
    ASSERT_EQ(DosCreateThread(&tid, ReadMask, 0, CREATE_READY, 64 * 1024), NO_ERROR);
    // Read right after the creating call returns, so a mask changed for the new thread and not put
    // back would show.
    pthread_sigmask(SIG_BLOCK, nullptr, &callerAfter);
    // Waits for the new thread in steps of a millisecond, for at least a minute before giving up.
    for (int ms = 0; !g_maskRead; ++ms) {
        ASSERT_LT(ms, 60000);
        usleep(1000);
    }
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM,
                    SIGWINCH, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGIO, SIGPROF, SIGVTALRM,
                    SIGXCPU, SIGXFSZ, SIGRTMIN + 2, SIGRTMAX}) {
        EXPECT_EQ(sigismember(&g_packageMask, sig), 1) << strsignal(sig);
        EXPECT_EQ(sigismember(&callerAfter, sig), sigismember(&callerBefore, sig)) << strsignal(sig);
    }
    // These mostly come from a fault in the thread itself. If such a signal were blocked, the
    // kernel would end the process without running a handler the host had installed.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        EXPECT_EQ(sigismember(&g_packageMask, sig), 0) << strsignal(sig);
}
