// Regressions from the fuzz target and the sanitizer runs: inputs that once
// crashed or corrupted the host process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "package/frame.h"
#include "tests/unit/scratch_dir.h"
#include "tests/unit/test_support.h"

namespace {

class Reliability : public ::testing::Test {
protected:
    void SetUp() override { FreshPackage(); }
};

std::string Pool() { return Log("RexxVariablePool"); }

// Compound names by the length of their tail (all after the first dot).
// Regina's pool corrupts its heap on long tails (the fuzz target found a
// crash in the server thread from a 32761-byte tail; valgrind shows damage
// from 3451 bytes on); such names must not reach it, all others still must.
struct NameCase {
    const char* label;
    std::string name;
    bool reachesPool;
};

std::vector<NameCase> NameCases() {
    return {
        {"tail 2048", "X." + std::string(2048, 'a'), true},
        {"dots, tail 2048", "S" + std::string(2049, '.'), true},
        {"all dots, tail 2048", std::string(2049, '.'), false},
        {"tail 2049", "X." + std::string(2049, 'a'), false},
        {"tail 3451", "Y." + std::string(3451, 'b'), false},
        {"tail 32761", "X." + std::string(32761, 'a'), false},
        {"dots, tail 65534", std::string(65535, '.'), false},
        {"many tails", "X." + std::string(40000, '.'), false},
        {"long stem, short tail", std::string(40000, 'S') + ".T", true},
        {"long simple name", std::string(65535, 'S'), true},
    };
}

TEST_F(Reliability, LongCompoundTailsNeverReachThePool) {
    CallFunction(ZodErValue, {"WARM", "up"});  // the server runs from here on
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.label);
        OsTestReset();
        OsTestRecord(true);
        CallResult set = CallFunction(ZodErValue, {c.name.c_str(), "v"});
        CallResult fetch = CallFunction(ZodErValue, {c.name.c_str()});
        CallResult drop = CallFunction(ZodErDrop, {c.name.c_str()});
        CallResult after = CallFunction(ZodErValue, {c.name.c_str()});
        EXPECT_EQ(set.rc, 0ul);
        EXPECT_EQ(fetch.rc, 0ul);
        EXPECT_EQ(drop.rc, 0ul);
        EXPECT_EQ(drop.value, "");
        if (c.reachesPool) {
            EXPECT_EQ(set.value, "ERROR:");  // a new variable
            EXPECT_EQ(fetch.value, "v");
            EXPECT_NE(after.value, "v");
            // set, fetch, drop, and a fetch of the dropped variable (its
            // name, longer than the buffer, so in two exchanges); the tail's
            // components are looked at on the way.
            EXPECT_NE(Pool(), "");
        } else {
            EXPECT_EQ(set.value, "ERROR:");
            EXPECT_EQ(fetch.value, "");
            EXPECT_EQ(after.value, "");
            EXPECT_EQ(Pool(), "");
        }
    }
}

// A normal end after a run on many threads: the exit routine closes every
// profile the threads left open, and the process ends. Checked in a child
// process by an atexit handler registered before the package's exit list,
// so that it runs after it.
constexpr int kThreads = 8;
char g_profileDir[4096];

void NoProfileStillOpen() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) _exit(4);
    while (dirent* e = readdir(fds)) {
        char path[300], target[512];
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strstr(target, g_profileDir) != nullptr) _exit(3);  // still open
    }
    closedir(fds);
}

void ThreadedRunThenExit(const std::string& dir) {
    if (dir.empty() || dir.size() >= sizeof g_profileDir) _exit(5);
    std::snprintf(g_profileDir, sizeof g_profileDir, "%s/", dir.c_str());
    std::atexit(NoProfileStillOpen);
    if (ModuleEntry(0, 0) != 1) _exit(6);
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &results] {
            RegisterInProcess();
            std::string file = std::string(g_profileDir) + "p" + std::to_string(t) + ".ini";
            results[t] = RunRexx("f = '" + file + "'\n"
                                 "if ZodErPrfOpen(f) \\== f then return 'open'\n"
                                 "call ZodErPrfFlush f\n"
                                 "call ZodErValue 'EXIT" + std::to_string(t) + "', f\n"
                                 "if ZodErValue('EXIT" + std::to_string(t) + "') \\== f then return 'fetch'\n"
                                 "return 'ok'\n");
        });
    for (std::thread& th : threads) th.join();
    for (const std::string& r : results)
        if (r != "ok") _exit(2);
    std::exit(0);
}

TEST(ReliabilityExit, NormalEndAfterThreadedRunClosesEveryProfile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir("zoder-exit");
    EXPECT_EXIT(ThreadedRunThenExit(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
