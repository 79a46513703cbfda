// The variable server and the shared-variable functions, driven directly and
// through the layer's faults: start once, every failure path of the start,
// the fetch's exchanges, and the results callers rely on.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "call/result_string.h"
#include "vars/pool_request.h"
#include "vars/server.h"
#include "vars/shared_functions.h"
#include "tests/unit/test_support.h"

namespace {

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FreshPackage(true);
        OsTestRecord(true);
    }
    static int Count(const std::string& log, const std::string& entry) {
        int n = 0;
        size_t at = 0;
        while ((at = log.find(entry, at)) != std::string::npos) {
            ++n;
            at += entry.size();
        }
        return n;
    }
};

std::string Fetch(const char* name) { return CallFunction(ZodErValue, {name}).value; }
std::string Set(const char* name, const char* value) {
    return CallFunction(ZodErValue, {name, value}).value;
}

TEST_F(Server, FirstSetIsNewThenSetFetchDropAsRexxSees) {
    EXPECT_EQ(Set("count", "5"), "ERROR:");  // the variable did not exist
    EXPECT_EQ(Set("COUNT", "6"), "");
    EXPECT_EQ(Fetch("Count"), "6");
    EXPECT_EQ(Fetch("unknown"), "UNKNOWN");  // an unset variable is its name
    CallResult drop = CallFunction(ZodErDrop, {"count"});
    EXPECT_EQ(drop.rc, 0ul);
    EXPECT_EQ(drop.value, "");
    EXPECT_EQ(Fetch("count"), "COUNT");
    EXPECT_EQ(Count(Log("DosCreateThread"), "DosCreateThread"), 1);
}

TEST_F(Server, ValuesRoundTripWholeAroundTheBufferSize) {
    // 255 fits the buffer with room for nothing more; 256 and up need the
    // pool's own storage and a second exchange.
    struct Row {
        size_t length;
        int exchanges;
        bool inBuffer;
    };
    for (Row row : {Row{0, 1, true}, Row{1, 1, true}, Row{255, 1, true}, Row{256, 2, false},
                    Row{257, 2, false}, Row{70000, 2, false}}) {
        std::string value(row.length, 'v');
        for (size_t i = 0; i < row.length; i += 7) value[i] = static_cast<char>(i % 256);
        RXSTRING args[2];
        MAKERXSTRING(args[0], const_cast<char*>("LEN"), 3);
        MAKERXSTRING(args[1], &value[0], value.size());
        CallFunctionRaw(ZodErValue, 2, args);
        OsTestReset();
        OsTestRecord(true);
        CallResult r = CallFunction(ZodErValue, {"len"});
        EXPECT_EQ(r.rc, 0ul);
        EXPECT_EQ(r.value.size(), row.length);
        EXPECT_TRUE(r.value == value) << row.length;
        EXPECT_EQ(r.inBuffer, row.inBuffer) << row.length;
        EXPECT_EQ(Count(Log("Rexx"), "RexxVariablePool"), row.exchanges) << row.length;
    }
}

// The calls as REXX sees them, from one table: first sets, unset fetches,
// second trips for long values, omitted values, wrong calls, drops, and a
// set that is no longer new.
struct CallRow {
    unsigned kind;
    std::vector<const char*> args;  // null: omitted
    APIRET rc;
    std::string value;  // as REXX sees it
};

const std::string kTail(300, 't');
const std::string kLongValue(300, 'L');
const std::string kLongCompound = "S." + kTail;

TEST_F(Server, ATableOfCallsGivesWhatRexxSees) {
    const std::vector<CallRow> rows = {
        {kRequestValue, {"A", "1"}, 0, "ERROR:"},
        {kRequestValue, {"A"}, 0, "1"},
        {kRequestValue, {"B"}, 0, "B"},
        {kRequestValue, {"LONG", kLongValue.c_str()}, 0, "ERROR:"},
        {kRequestValue, {"LONG"}, 0, kLongValue},
        {kRequestValue, {kLongCompound.c_str()}, 0, "S." + std::string(300, 'T')},
        {kRequestValue, {"C", nullptr}, 0, "ERROR:"},
        {kRequestValue, {""}, 40, ""},
        {kRequestValue, {"a b"}, 0, ""},
        {kRequestValue, {"a b", "x"}, 0, "ERROR:"},
        {kRequestDrop, {"A"}, 0, ""},
        {kRequestValue, {"A"}, 0, "A"},
        {kRequestDrop, {"A", "B"}, 40, ""},
        {kRequestValue, {"A", "2"}, 0, "ERROR:"},
        {kRequestValue, {"A", "3"}, 0, ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<RXSTRING> argv;
        for (const char* a : rows[i].args) {
            RXSTRING r;
            MAKERXSTRING(r, const_cast<char*>(a), a ? std::strlen(a) : 0);
            argv.push_back(r);
        }
        char buffer[kResultBufferSize];
        RXSTRING result;
        MAKERXSTRING(result, buffer, sizeof buffer);
        auto argc = static_cast<ULONG>(argv.size());
        APIRET rc = rows[i].kind == kRequestValue ? ShrLocalValue(argc, argv.data(), &result)
                                                  : ShrLocalDrop(argc, argv.data(), &result);
        EXPECT_EQ(rc, rows[i].rc) << "row " << i;
        if (rc == RC_OK) {
            EXPECT_EQ(std::string(result.strptr, result.strlength), rows[i].value) << "row " << i;
        }
        if (result.strptr != buffer) RexxFreeMemory(result.strptr);
    }
}

TEST_F(Server, LongUnsetCompoundNameComesBackWhole) {
    std::string name = "S." + std::string(300, 'k');
    CallResult r = CallFunction(ZodErValue, {name.c_str()});
    EXPECT_EQ(r.value, "S." + std::string(300, 'K'));
}

TEST_F(Server, CompoundTailsResolveAgainstSharedVariables) {
    Set("i", "K1");
    Set("stem.K1", "tailed");
    EXPECT_EQ(Fetch("STEM.i"), "tailed");
    EXPECT_EQ(Fetch("stem.k1"), "tailed");
}

TEST_F(Server, BadNameFetchIsEmptyAndSetIsError) {
    CallResult r = CallFunction(ZodErValue, {"a b"});
    EXPECT_EQ(r.rc, 0ul);
    EXPECT_EQ(r.value, "");
    EXPECT_TRUE(r.inBuffer);  // never a null result pointer
    EXPECT_EQ(Set("a b", "x"), "ERROR:");
}

TEST_F(Server, OmittedValueSetsTheEmptyString) {
    Set("E", "before");
    RXSTRING args[2];
    MAKERXSTRING(args[0], const_cast<char*>("E"), 1);
    MAKERXSTRING(args[1], nullptr, 0);
    EXPECT_EQ(CallFunctionRaw(ZodErValue, 2, args).value, "");
    EXPECT_EQ(Fetch("E"), "");  // has a value, the empty one
}

TEST_F(Server, WrongCallsAre40AndOnlyAnEmptyNameStartsTheServer) {
    struct Row {
        ExternalFunction* fn;
        std::vector<const char*> args;
        bool starts;
    };
    const std::vector<Row> rows = {
        {ZodErValue, {}, false},
        {ZodErValue, {"a", "b", "c"}, false},
        {ZodErValue, {"a", "b", "c", "d"}, false},
        {ZodErDrop, {}, false},
        {ZodErDrop, {"a", "b"}, false},
        {ZodErDrop, {nullptr}, false},
        {ZodErDrop, {""}, false},
        {ZodErValue, {""}, true},
        {ZodErValue, {nullptr, "x"}, true},
    };
    for (const Row& row : rows) {
        FreshPackage(true);
        OsTestRecord(true);
        std::vector<RXSTRING> argv;
        for (const char* a : row.args) {
            RXSTRING s;
            MAKERXSTRING(s, const_cast<char*>(a), a ? std::strlen(a) : 0);
            argv.push_back(s);
        }
        CallResult r = CallFunctionRaw(row.fn, static_cast<ULONG>(argv.size()), argv.data());
        EXPECT_EQ(r.rc, 40ul) << row.args.size();
        EXPECT_EQ(Count(Log("Dos"), "DosCreateThread"), row.starts ? 1 : 0) << row.args.size();
    }
}

TEST_F(Server, DropBeforeAnyValueStartsNothing) {
    EXPECT_EQ(CallFunction(ZodErDrop, {"X"}).value, "");
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(tidServer.load(), 0ul);
}

TEST_F(Server, ConcurrentFirstCallersStartExactlyOneServer) {
    constexpr int kThreads = 12;
    std::atomic<int> gate{0};
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            gate++;
            while (gate.load() < kThreads) sched_yield();
            // A value unlike the name: a lost set reads back as the name.
            std::string name = "T" + std::to_string(i);
            std::string value = "value of " + name;
            Set(name.c_str(), value.c_str());
            seen[i] = Fetch(name.c_str());
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], "value of T" + std::to_string(i));
    EXPECT_EQ(Count(Log("Dos"), "DosCreateThread"), 1);
    OsTestReset();
    OsTestRecord(true);
    EXPECT_EQ(StartServer(), 0ul);  // ready: returns at once, creates nothing
    EXPECT_EQ(Log("DosCreate"), "");
}

TEST_F(Server, SpuriousWaitReturnsDoNotLoseTheRequest) {
    Set("W", "before");
    // The client's wait on hevDone and the server's wait on hevRequest each
    // return once without a post; both wait again.
    OsTestFail(OSCALL_DosWaitEventSem, 1, 95, 2);
    EXPECT_EQ(Set("W", "after"), "");
    EXPECT_EQ(Fetch("W"), "after");
}

// Start failures: every caller, present and later, gets an answer at once.
struct StartFailure {
    const char* name;
    OsCall call;
    unsigned nth;
    APIRET startRc;
};

void PrintTo(const StartFailure& row, std::ostream* os) { *os << row.name; }

class ServerStartFailure : public Server, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ServerStartFailure, AnswersEveryCallerAndStaysDown) {
    const StartFailure& row = GetParam();
    OsTestFail(row.call, row.nth, 8);
    EXPECT_EQ(StartServer(), row.startRc);
    EXPECT_EQ(tidServer.load(), 0ul);
    EXPECT_EQ(Set("A", "1"), "ERROR:");
    EXPECT_EQ(Fetch("A"), "");
    EXPECT_EQ(CallFunction(ZodErDrop, {"A"}).rc, 0ul);
    std::thread other([] { EXPECT_EQ(Set("B", "2"), "ERROR:"); });
    other.join();
    EXPECT_EQ(DosWaitEventSem(hevReady, SEM_IMMEDIATE_RETURN), NO_ERROR);  // waiters released
    EXPECT_EQ(Count(Log("Dos"), "DosCreateThread"), row.call == OSCALL_DosCreateThread ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerStartFailure,
    ::testing::Values(StartFailure{"DoneEvent", OSCALL_DosCreateEventSem, 1, START_SEM_FAILED},
                      StartFailure{"RequestEvent", OSCALL_DosCreateEventSem, 2, START_SEM_FAILED},
                      StartFailure{"RequestMutex", OSCALL_DosCreateMutexSem, 1, START_SEM_FAILED},
                      StartFailure{"Thread", OSCALL_DosCreateThread, 1, START_THREAD_FAILED}),
    [](const ::testing::TestParamInfo<StartFailure>& p) { return std::string(p.param.name); });

TEST_F(Server, ThreadsAlreadyWaitingForAFailingStartAreReleased) {
    // This thread takes the start latch first, so the other caller parks on
    // hevReady; then this thread's start fails.
    ASSERT_EQ(DosRequestMutexSem(hmtxStart, SEM_IMMEDIATE_RETURN), NO_ERROR);
    std::string waiterResult;
    std::thread waiter([&] { waiterResult = Set("W", "1"); });
    while (OsTestEventWaiters(hevReady) < 1) sched_yield();
    OsTestFail(OSCALL_DosCreateThread, 1, 8);
    EXPECT_EQ(StartServer(), START_THREAD_FAILED);
    waiter.join();
    EXPECT_EQ(waiterResult, "ERROR:");
}

TEST_F(Server, StartLatchRequestFailureIsReturnedAndNothingIsCreated) {
    OsTestFail(OSCALL_DosRequestMutexSem, 1, 105);
    EXPECT_EQ(StartServer(), 105ul);
    EXPECT_EQ(Log("DosCreate"), "");
    // Nobody holds the latch, so the next call starts the server.
    Set("A", "1");
    EXPECT_EQ(Set("A", "2"), "");
    EXPECT_EQ(Fetch("A"), "2");
}

TEST_F(Server, ReadyPostFailureIsReportedAndNobodyHangs) {
    // Here the server thread ends, and Regina keeps what that thread's
    // instance held; the child leaves by _exit so that a leak checker judges
    // only the package. Its exit code says which check failed.
    EXPECT_EXIT(
        {
            FreshPackage(true);
            OsTestFail(OSCALL_DosPostEventSem, 1, 6);  // the handler's post of hevReady
            if (Set("A", "1") != "ERROR:") _exit(11);
            if (Fetch("A") != "") _exit(12);
            std::string other;
            std::thread t([&] { other = Fetch("A"); });
            t.join();
            if (other != "") _exit(13);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^DosPostEventSem returned 6\n$");
}

TEST_F(Server, ExitRegistrationFailureEndsTheProcess) {
    EXPECT_EXIT(
        {
            FreshPackage(true);
            OsTestFail(OSCALL_RexxRegisterExitExe, 1, 30);
            // The end releases this caller while the exit list runs on the
            // server thread; the process must still end, with code 1.
            Set("A", "1");
            for (;;) pause();
        },
        ::testing::ExitedWithCode(1), "^RexRegisterExitExe returned 30\n$");
}

TEST_F(Server, InterpreterStartFailureEndsTheProcess) {
    EXPECT_EXIT(
        {
            FreshPackage(true);
            OsTestFail(OSCALL_RexxStart, 1, -3);
            Set("A", "1");
            for (;;) pause();
        },
        ::testing::ExitedWithCode(1), "^RexxStart returned -3\n$");
}

TEST_F(Server, ProcessEndsPromptlyWhileTheServerIsParked) {
    EXPECT_EXIT(
        {
            FreshPackage(true);
            for (int i = 0; i < 2000; ++i) Set("X", "1");
            std::thread busy([] {
                for (int i = 0; i < 100000; ++i) Set("Y", "2");
            });
            busy.detach();
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(Server, HandOffCallFailuresAnswerAsFailedAndLeaveTheServerUsable) {
    Set("H", "before");
    struct Row {
        OsCall call;
        const char* setResult;
    };
    for (Row row : {Row{OSCALL_DosRequestMutexSem, "ERROR:"}, Row{OSCALL_DosPostEventSem, "ERROR:"}}) {
        OsTestFail(row.call, 1, 6);
        EXPECT_EQ(Set("H", "lost"), row.setResult);
        EXPECT_EQ(Fetch("H"), "before");  // the failed set never reached the pool
        OsTestFail(row.call, 1, 6);
        EXPECT_EQ(Fetch("H"), "");
    }
    EXPECT_EQ(Set("H", "after"), "");
    EXPECT_EQ(Fetch("H"), "after");
}

TEST_F(Server, CloseWithoutServerChangesNothing) {
    CloseServer();
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(tidServer.load(), 0ul);
}

TEST_F(Server, ACallerQueuedBehindAStartUnderWayGetsItsSet) {
    // This thread holds the start latch, so the other caller finds a start
    // under way and waits for it; only then does the start happen.
    ASSERT_EQ(DosRequestMutexSem(hmtxStart, SEM_IMMEDIATE_RETURN), NO_ERROR);
    std::string queued;
    std::thread caller([&] { queued = Set("K", "value of K"); });
    while (OsTestEventWaiters(hevReady) < 1) sched_yield();
    EXPECT_EQ(StartServer(), 0ul);
    caller.join();
    EXPECT_EQ(queued, "ERROR:");  // new: it reached the pool
    EXPECT_EQ(Fetch("K"), "value of K");
}

TEST_F(Server, AfterTheTeardownCallsAreAnsweredAtOnceAndStartNothing) {
    struct Row {
        const char* label;
        bool startedBefore;
    };
    for (Row row : {Row{"never started", false}, Row{"serving", true}}) {
        SCOPED_TRACE(row.label);
        FreshPackage(true);
        if (row.startedBefore) Set("X", "kept");
        CloseServer();
        OsTestReset();
        OsTestRecord(true);
        EXPECT_EQ(Set("X", "late"), "ERROR:");
        CallResult fetch = CallFunction(ZodErValue, {"X"});
        EXPECT_EQ(fetch.rc, 0ul);
        EXPECT_EQ(fetch.value, "");  // not "X": no empty pool answers
        EXPECT_EQ(CallFunction(ZodErDrop, {"X"}).rc, 0ul);
        std::thread other([] { EXPECT_EQ(Set("Z", "other"), "ERROR:"); });
        other.join();
        EXPECT_EQ(Count(Log(), "DosCreate"), 0);
        EXPECT_EQ(ServerState(), kClosed);
    }
}

TEST_F(Server, ValuesLongerThanThePoolHoldsAreRefusedNotCut) {
    Set("BIG", "before");
    // Address space only: never touched, since the value is refused first.
    // One byte over the longest the pool holds ends the interpreter, up to
    // 2 GiB - 1; beyond that it would cut the value.
    for (size_t length : {size_t{kPoolMaxLength} + 1, size_t{0x7FFFFFFF}, size_t{0x80000005},
                          size_t{0x100000005}}) {
        void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        RXSTRING args[2];
        MAKERXSTRING(args[0], const_cast<char*>("BIG"), 3);
        MAKERXSTRING(args[1], static_cast<char*>(p), length);
        CallResult r = CallFunctionRaw(ZodErValue, 2, args);
        EXPECT_EQ(r.rc, 0ul);
        EXPECT_EQ(r.value, "ERROR:") << length;
        EXPECT_EQ(Fetch("BIG"), "before") << length;
        // As a session's server executes it (refused before any trip).
        char buffer[256];
        RXSTRING here;
        MAKERXSTRING(here, buffer, sizeof buffer);
        EXPECT_EQ(ShrCallHere(kRequestValue, 2, args, &here), 0ul);
        EXPECT_EQ(std::string(here.strptr, here.strlength), "ERROR:") << length;
        // Nor by any other way to the pool (a session's load, say).
        SHVBLOCK shv;
        std::memset(&shv, 0, sizeof shv);
        shv.shvname = args[0];
        shv.shvvalue = args[1];
        shv.shvcode = RXSHV_SYSET;
        EXPECT_EQ(ShrExecute(&shv), ULONG{RXSHV_MEMFL}) << length;
        EXPECT_EQ(Fetch("BIG"), "before") << length;
        munmap(p, length);
    }
}

TEST_F(Server, ASetWithoutRoomIsRefusedAndTheOldValueStays) {
    Set("M", "old");
    ShrTestFailRoom(1);
    std::string big(2 << 20, 'b');
    EXPECT_EQ(Set("M", big.c_str()), "ERROR:");
    EXPECT_EQ(Fetch("M"), "old");
    EXPECT_EQ(Set("M", "new"), "");  // the server goes on
    EXPECT_EQ(Fetch("M"), "new");
}

TEST_F(Server, AFetchWithoutRoomRaises40InsteadOfLookingEmpty) {
    std::string value(1000, 'v');
    Set("F", value.c_str());
    // The pool's own answer when it cannot supply the value's storage.
    OsTestFail(OSCALL_RexxVariablePool, 1, RXSHV_MEMFL);
    EXPECT_EQ(CallFunction(ZodErValue, {"F"}).rc, 40ul);
    EXPECT_EQ(Fetch("F"), value);
}

TEST_F(Server, AnInstanceThatRunsOutOfMemoryInsideARequestLeavesTheProcessRunning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process on a failed allocation";
#endif
    EXPECT_EXIT(
        {
            FreshPackage(true);
            if (Set("KEEP", "kept") != "ERROR:") _exit(11);
            // Let the interpreter meet the shortage itself: a value it
            // cannot copy within the address space left.
            ShrTestSkipRoom(true);
            std::string big(64 << 20, 'b');
            rlimit rl;
            getrlimit(RLIMIT_AS, &rl);
            std::FILE* f = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) _exit(12);
            std::fclose(f);
            rl.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (16ul << 20);
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(13);
            if (Set("BIG", big.c_str()) != "ERROR:") _exit(14);
            // The server's instance is gone: answered as after a failed
            // start, at once, on every thread.
            if (Fetch("KEEP") != "") _exit(15);
            std::string other;
            std::thread t([&] { other = Set("Y", "1"); });
            t.join();
            if (other != "ERROR:") _exit(16);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "RexxStart returned -5");
}

TEST_F(Server, ACallerQueuedWhenTheInstanceDiesIsRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process on a failed allocation";
#endif
    EXPECT_EXIT(
        {
            FreshPackage(true);
            if (Set("KEEP", "kept") != "ERROR:") _exit(11);
            // This thread holds the request mutex (a holder may take it
            // again), so that the other caller queues on it.
            if (DosRequestMutexSem(g_serverHandOff.hmtxRequest, SEM_INDEFINITE_WAIT) != NO_ERROR)
                _exit(12);
            std::atomic<bool> done{false};
            std::string queued;
            std::thread t([&] {
                queued = Set("Q", "queued");
                done = true;
            });
            for (int ms = 0; OsTestMutexWaiters(g_serverHandOff.hmtxRequest) == 0; ++ms) {
                if (ms > 60000) _exit(13);
                usleep(1000);
            }
            ShrTestSkipRoom(true);
            std::string big(64 << 20, 'b');
            rlimit rl;
            getrlimit(RLIMIT_AS, &rl);
            std::FILE* f = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) _exit(14);
            std::fclose(f);
            rl.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (16ul << 20);
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(15);
            if (Set("BIG", big.c_str()) != "ERROR:") _exit(16);  // the instance dies in it
            DosReleaseMutexSem(g_serverHandOff.hmtxRequest);
            for (int ms = 0; !done; ++ms) {
                if (ms > 60000) _exit(17);  // it waits on a server that is gone
                usleep(1000);
            }
            t.join();
            if (queued != "ERROR:") _exit(18);
            // The server thread stays, and is counted, so that it still
            // answers (and watches the process end).
            ULONG changes;
            if (OsPackageThreads(&changes) != 1) _exit(19);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "RexxStart returned -5");
}

TEST_F(Server, AForkedChildGetsAServerOfItsOwnWhateverTheParentHeld) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread after a multi-threaded fork";
#endif
    Set("X", "parent");
    // Another thread of the parent holds the request mutex when the fork
    // happens, as a caller inside a request would.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        DosRequestMutexSem(g_serverHandOff.hmtxRequest, SEM_INDEFINITE_WAIT);
        held = true;
        while (!release) sched_yield();
        DosReleaseMutexSem(g_serverHandOff.hmtxRequest);
    });
    while (!held) sched_yield();
    pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        if (Fetch("X") != "X") code = 11;  // the parent's variables are not here
        if (code == 0 && Set("Y", "child") != "ERROR:") code = 12;
        if (code == 0 && Fetch("Y") != "child") code = 13;
        _exit(code);
    }
    int status = 0;
    bool ended = false;
    for (int tenths = 0; tenths < 600 && !ended; ++tenths) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(100000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    release = true;
    holder.join();
    EXPECT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Fetch("X"), "parent");
}

}  // namespace
