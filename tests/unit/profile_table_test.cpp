// The profile table over the recording layer: the slot state machine as a
// table of scenarios, the full table, wrong calls, long names, failed
// copies, and the exit routine, also while a call is half done.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "package/frame.h"
#include "call/result_string.h"
#include "profile/profile_table.h"
#include "vars/server.h"
#include "tests/unit/scratch_dir.h"
#include "tests/unit/test_support.h"

namespace {

// One step. op: 'o' open, 'c' close, 'f' flush, 'A' PrfCloseAll as the exit
// routine calls it. ret: what the next PrfOpenProfile returns, 0 a failure.
// len: the argument's length when it holds zero bytes (0: up to the first).
struct Step {
    char op;
    const char* arg;  // null: omitted
    HINI ret;
    const char* result;
    size_t len = 0;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    const char* log;    // profile calls made, in order
    const char* table;  // slots afterwards: name:hini, '-' for empty; trailing empties left out
};

// The slots as name:hini, '-' when empty, so a handle without a name shows.
std::string Table() {
    std::vector<std::string> cells;
    for (int i = 0; i < kProfileSlots; ++i) {
        PrfSlot s = PrfTestSlot(i);
        if (s.pszName == nullptr && s.hini == 0)
            cells.push_back("-");
        else
            cells.push_back((s.pszName ? std::string(s.pszName) : "(null)") + ":" +
                            std::to_string(s.hini));
    }
    while (!cells.empty() && cells.back() == "-") cells.pop_back();
    std::string out;
    for (const std::string& c : cells) out += (out.empty() ? "" : " ") + c;
    return out;
}

CallResult Call(char op, const char* arg, size_t len = 0) {
    ExternalFunction* fn = op == 'o' ? ZodErPrfOpen : op == 'c' ? ZodErPrfClose : ZodErPrfFlush;
    RXSTRING a;
    MAKERXSTRING(a, const_cast<char*>(arg), arg == nullptr ? 0 : len ? len : std::strlen(arg));
    return CallFunctionRaw(fn, 1, &a);
}

void RunStep(const Step& s, size_t index) {
    if (s.op == 'A') {
        PrfCloseAll();
        return;
    }
    OsTestFail(OSCALL_PrfOpenProfile, 1, static_cast<long>(s.ret));
    CallResult r = Call(s.op, s.arg, s.len);
    EXPECT_EQ(r.rc, 0ul) << "step " << index;
    EXPECT_EQ(r.value, s.result) << "step " << index;
    EXPECT_TRUE(r.inBuffer) << "step " << index;
}

// Rows print as their names.
void PrintTo(const Scenario& row, std::ostream* os) { *os << row.name; }

class ProfileTable : public ::testing::Test {
protected:
    void SetUp() override {
        FreshPackage();
        OsTestRecord(true);
    }
};

class ProfileScenario : public ProfileTable, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ProfileScenario, MakesTheseCallsAndLeavesThisTable) {
    const Scenario& sc = GetParam();
    for (size_t i = 0; i < sc.steps.size(); ++i) RunStep(sc.steps[i], i);
    EXPECT_EQ(Log("Prf"), sc.log);
    EXPECT_EQ(Table(), sc.table);
}

const Scenario kScenarios[] = {
    {"OpensTakeSlotsInOrder",
     {{'o', "a", 11, "a"}, {'o', "b", 12, "b"}},
     "PrfOpenProfile a\nPrfOpenProfile b",
     "a:11 b:12"},
    {"ClosedSlotIsTakenFirst",
     {{'o', "a", 11, "a"}, {'o', "b", 12, "b"}, {'c', "a", 0, ""}, {'o', "c", 13, "c"}},
     "PrfOpenProfile a\nPrfOpenProfile b\nPrfCloseProfile 11\nPrfOpenProfile c",
     "c:13 b:12"},
    {"FailedOpenLeavesSlotEmpty",
     {{'o', "a", 0, ""}, {'o', "b", 12, "b"}},
     "PrfOpenProfile a\nPrfOpenProfile b",
     "b:12"},
    {"SameNameTwiceLowerSlotClosedFirst",
     {{'o', "a", 11, "a"}, {'o', "a", 12, "a"}, {'c', "a", 0, ""}, {'o', "b", 13, "b"},
      {'c', "a", 0, ""}, {'c', "a", 0, ""}},
     "PrfOpenProfile a\nPrfOpenProfile a\nPrfCloseProfile 11\nPrfOpenProfile b\nPrfCloseProfile 12",
     "b:13"},
    {"CloseFoldsAToZ",
     {{'o', "Dir/Prof.INI", 11, "Dir/Prof.INI"}, {'c', "dIR/pROF.ini", 0, ""}},
     "PrfOpenProfile Dir/Prof.INI\nPrfCloseProfile 11",
     ""},
    {"CloseFoldsNothingElse",
     {{'o', "\xC9t\xC9.ini", 11, "\xC9t\xC9.ini"},
      {'o', "a\\b.ini", 12, "a\\b.ini"},
      {'o', "/x/p.ini", 13, "/x/p.ini"},
      {'o', "p q", 14, "p q"},
      {'o', "Caf\xC3\xA9", 15, "Caf\xC3\xA9"},
      {'c', "\xE9t\xE9.ini", 0, ""},    // accented capital vs small, Latin-1
      {'c', "Caf\xC3\x89", 0, ""},      // the same in UTF-8
      {'c', "a/b.ini", 0, ""},          // slash for backslash
      {'c', "p.ini", 0, ""},            // relative for absolute
      {'c', "../x/p.ini", 0, ""},
      {'c', "x/p.ini", 0, ""},
      {'c', "p q ", 0, ""},             // blanks are not trimmed
      {'c', " p q", 0, ""},
      {'c', "p", 0, ""},                // a prefix
      {'c', "\xC9T\xC9.INI", 0, ""}},   // only A-Z differ: found
     "PrfOpenProfile \xC9t\xC9.ini\nPrfOpenProfile a\\b.ini\nPrfOpenProfile /x/p.ini\n"
     "PrfOpenProfile p q\nPrfOpenProfile Caf\xC3\xA9\nPrfCloseProfile 11",
     "- a\\b.ini:12 /x/p.ini:13 p q:14 Caf\xC3\xA9:15"},
    {"AccentedCapitalAndSmallStayTwo",  // Latin-1: each close finds only its own
     {{'o', "\xC0\xC9\xDE.ini", 11, "\xC0\xC9\xDE.ini"},
      {'o', "\xE0\xE9\xFE.ini", 12, "\xE0\xE9\xFE.ini"},
      {'c', "\xE0\xE9\xFE.ini", 0, ""},
      {'o', "\xE0\xE9\xFE.ini", 13, "\xE0\xE9\xFE.ini"},
      {'o', "\xC0\xC9\xDE.INI", 14, "\xC0\xC9\xDE.INI"},
      {'c', "\xC0\xC9\xDE.INI", 0, ""}},
     "PrfOpenProfile \xC0\xC9\xDE.ini\nPrfOpenProfile \xE0\xE9\xFE.ini\nPrfCloseProfile 12\n"
     "PrfOpenProfile \xE0\xE9\xFE.ini\nPrfOpenProfile \xC0\xC9\xDE.INI\nPrfCloseProfile 11",
     "- \xE0\xE9\xFE.ini:13 \xC0\xC9\xDE.INI:14"},
    {"FlushReopensUnderStoredName",
     {{'o', "Prof.INI", 11, "Prof.INI"}, {'f', "pROF.ini", 12, ""}},
     "PrfOpenProfile Prof.INI\nPrfCloseProfile 11\nPrfOpenProfile Prof.INI",
     "Prof.INI:12"},
    {"FailedReopenLeavesNameOnlySlot",
     {{'o', "a", 11, "a"}, {'o', "b", 12, "b"}, {'f', "a", 0, ""}},
     "PrfOpenProfile a\nPrfOpenProfile b\nPrfCloseProfile 11\nPrfOpenProfile a",
     "a:0 b:12"},
    {"NameOnlySlotRetriedByFlush",
     {{'o', "a", 11, "a"}, {'f', "a", 0, ""}, {'f', "A", 0, ""}, {'f', "a", 13, ""}},
     "PrfOpenProfile a\nPrfCloseProfile 11\nPrfOpenProfile a\nPrfCloseProfile 0\nPrfOpenProfile a\n"
     "PrfCloseProfile 0\nPrfOpenProfile a",
     "a:13"},
    {"NameOnlySlotEmptiedByClose",
     {{'o', "a", 11, "a"}, {'f', "a", 0, ""}, {'c', "a", 0, ""}, {'c', "a", 0, ""}},
     "PrfOpenProfile a\nPrfCloseProfile 11\nPrfOpenProfile a\nPrfCloseProfile 0",
     ""},
    {"NameOnlySlotTakenByOpenLosesItsName",
     {{'o', "a", 11, "a"}, {'o', "b", 12, "b"}, {'f', "a", 0, ""}, {'o', "c", 13, "c"},
      {'c', "a", 0, ""}, {'f', "a", 0, ""}},
     "PrfOpenProfile a\nPrfOpenProfile b\nPrfCloseProfile 11\nPrfOpenProfile a\nPrfOpenProfile c",
     "c:13 b:12"},
    {"NameOnlySlotKeepsNameWhenOpenFails",
     {{'o', "a", 11, "a"}, {'f', "a", 0, ""}, {'o', "c", 0, ""}, {'f', "a", 14, ""}},
     "PrfOpenProfile a\nPrfCloseProfile 11\nPrfOpenProfile a\nPrfOpenProfile c\n"
     "PrfCloseProfile 0\nPrfOpenProfile a",
     "a:14"},
    {"NameOnlySlotFoundBeforeHigherOpenSlot",
     {{'o', "a", 11, "a"}, {'o', "a", 12, "a"}, {'f', "a", 0, ""}, {'c', "a", 0, ""}},
     "PrfOpenProfile a\nPrfOpenProfile a\nPrfCloseProfile 11\nPrfOpenProfile a\nPrfCloseProfile 0",
     "- a:12"},
    {"UnknownOmittedOrEmptyNamesCallNothing",
     {{'c', "x", 0, ""}, {'f', "x", 0, ""}, {'c', nullptr, 0, ""}, {'f', nullptr, 0, ""},
      {'o', "a", 11, "a"}, {'c', nullptr, 0, ""}, {'f', nullptr, 0, ""}, {'c', "", 0, ""},
      {'f', "", 0, ""}, {'c', "b", 0, ""}},
     "PrfOpenProfile a",
     "a:11"},
    {"TextEndsAtFirstZeroByte",
     {{'o', "ab\0cd", 11, "ab", 5}, {'o', "\0x", 0, "", 2}, {'f', "AB\0x", 12, "", 4},
      {'c', "ab\0zz", 0, "", 5}},
     "PrfOpenProfile ab\nPrfOpenProfile \nPrfCloseProfile 11\nPrfOpenProfile ab\nPrfCloseProfile 12",
     ""},
    {"CloseAllInSlotOrderSkipsNameOnly",
     {{'o', "a", 11, "a"}, {'o', "b", 12, "b"}, {'o', "c", 13, "c"}, {'o', "d", 14, "d"},
      {'f', "b", 0, ""}, {'c', "c", 0, ""}, {'A', nullptr, 0, ""}},
     "PrfOpenProfile a\nPrfOpenProfile b\nPrfOpenProfile c\nPrfOpenProfile d\n"
     "PrfCloseProfile 12\nPrfOpenProfile b\nPrfCloseProfile 13\nPrfCloseProfile 11\nPrfCloseProfile 14",
     "- b:0"},
    {"NothingOpensAfterCloseAll",
     {{'o', "a", 11, "a"}, {'f', "a", 0, ""}, {'A', nullptr, 0, ""}, {'o', "b", 12, ""},
      {'f', "a", 13, ""}, {'c', "a", 0, ""}},
     "PrfOpenProfile a\nPrfCloseProfile 11\nPrfOpenProfile a\nPrfCloseProfile 0\nPrfCloseProfile 0",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProfileScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(ProfileTable, FifteenSlotsThenNoOpenIsTried) {
    std::string opens, table;
    for (int i = 0; i < kProfileSlots; ++i) {
        std::string name = "p" + std::to_string(i);
        OsTestFail(OSCALL_PrfOpenProfile, 1, 100 + i);
        CallResult r = CallFunction(ZodErPrfOpen, {name.c_str()});
        ASSERT_EQ(r.rc, 0ul);
        ASSERT_EQ(r.value, name);
        opens += (i ? "\n" : "") + ("PrfOpenProfile " + name);
        table += (i ? " " : "") + name + ":" + std::to_string(100 + i);
    }
    OsTestFail(OSCALL_PrfOpenProfile, 1, 200);
    CallResult full = CallFunction(ZodErPrfOpen, {"p15"});
    EXPECT_EQ(full.rc, 0ul);
    EXPECT_EQ(full.value, "");
    EXPECT_EQ(Log("Prf"), opens);
    EXPECT_EQ(Table(), table);

    // A failed reopen frees slot 7 for an open, and only that one.
    OsTestFail(OSCALL_PrfOpenProfile, 1, 0);
    Call('f', "p7");
    OsTestFail(OSCALL_PrfOpenProfile, 1, 201);
    EXPECT_EQ(Call('o', "q").value, "q");
    EXPECT_EQ(PrfTestSlot(7).hini, 201ul);
    EXPECT_STREQ(PrfTestSlot(7).pszName, "q");
    OsTestReset();
    OsTestRecord(true);
    EXPECT_EQ(Call('o', "r").value, "");
    EXPECT_EQ(Log("Prf"), "");
}

TEST_F(ProfileTable, EndOfProcessClosesAllFifteen) {
    std::string closes;
    for (int i = 0; i < kProfileSlots; ++i) {
        std::string name = "p" + std::to_string(i);
        RunStep({'o', name.c_str(), static_cast<HINI>(100 + i), name.c_str()}, static_cast<size_t>(i));
        closes += (i ? "\n" : "") + ("PrfCloseProfile " + std::to_string(100 + i));
    }
    OsTestReset();
    OsTestRecord(true);
    OsTestRunExitList(TC_EXIT);
    EXPECT_EQ(Log("Prf"), closes);
    EXPECT_EQ(Table(), "");
}

// Every wrong call: 40, what the result holds then, and nothing touched.
struct WrongCall {
    ExternalFunction* fn;
    std::vector<const char*> args;
    const char* result;
};

TEST_F(ProfileTable, WrongCallsAre40AndLeaveTheTable) {
    RunStep({'o', "a", 11, "a"}, 0);
    RunStep({'o', "b", 12, "b"}, 1);
    RunStep({'o', "c", 13, "c"}, 2);
    RunStep({'f', "b", 0, ""}, 3);  // slot 1 name-only
    const std::string before = Table();
    ASSERT_EQ(before, "a:11 b:0 c:13");
    OsTestReset();
    OsTestRecord(true);

    const WrongCall rows[] = {
        {ZodErPrfOpen, {}, "ERROR:"},
        {ZodErPrfOpen, {"d", "e"}, "ERROR:"},
        {ZodErPrfOpen, {"d", nullptr}, "ERROR:"},
        {ZodErPrfOpen, {nullptr, "d"}, "ERROR:"},
        {ZodErPrfOpen, {""}, "ERROR:"},
        {ZodErPrfOpen, {nullptr}, "ERROR:"},
        {ZodErPrfClose, {}, ""},
        {ZodErPrfClose, {"a", "a"}, ""},
        {ZodErPrfClose, {nullptr, nullptr}, ""},
        {ZodErPrfFlush, {}, ""},
        {ZodErPrfFlush, {"a", "a"}, ""},
        {ZodErPrfFlush, {nullptr, "b"}, ""},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        std::vector<RXSTRING> argv;
        for (const char* a : rows[i].args) {
            RXSTRING s;
            MAKERXSTRING(s, const_cast<char*>(a), a ? std::strlen(a) : 0);
            argv.push_back(s);
        }
        CallResult r = CallFunctionRaw(rows[i].fn, static_cast<ULONG>(argv.size()), argv.data());
        EXPECT_EQ(r.rc, 40ul) << "row " << i;
        EXPECT_EQ(r.value, rows[i].result) << "row " << i;
    }
    // A length without storage behind it is no name to open either.
    RXSTRING bogus;
    MAKERXSTRING(bogus, nullptr, 3);
    CallResult r = CallFunctionRaw(ZodErPrfOpen, 1, &bogus);
    EXPECT_EQ(r.rc, 40ul);
    EXPECT_EQ(r.value, "ERROR:");
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(Table(), before);
}

// The result buffer with guard bytes after its 256, to see that nothing is
// written past it.
struct GuardedResult {
    APIRET rc;
    std::string value;
    bool inBuffer;
    bool guardIntact;
};

GuardedResult OpenGuarded(const std::string& name) {
    static char area[kResultBufferSize + 64];
    std::memset(area, 0x5A, sizeof area);
    RXSTRING result, arg;
    MAKERXSTRING(result, area, kResultBufferSize);
    MAKERXSTRING(arg, const_cast<char*>(name.data()), name.size());
    GuardedResult out;
    out.rc = ZodErPrfOpen("ZodErPrfOpen", 1, &arg, "SESSION", &result);
    out.value.assign(result.strptr, result.strlength);
    out.inBuffer = result.strptr == area;
    out.guardIntact = true;
    for (size_t i = kResultBufferSize; i < sizeof area; ++i) out.guardIntact &= area[i] == 0x5A;
    if (!out.inBuffer) RexxFreeMemory(result.strptr);
    return out;
}

TEST_F(ProfileTable, LongNamesComeBackWholeAndCloseByName) {
    for (size_t len : {254ul, 255ul, 256ul, 257ul, 4096ul, 1000000ul}) {
        std::string name(len, 'N');
        for (size_t i = 0; i < len; i += 7) name[i] = '/';
        OsTestReset();
        OsTestRecord(true);
        OsTestFail(OSCALL_PrfOpenProfile, 1, 11);
        GuardedResult r = OpenGuarded(name);
        EXPECT_EQ(r.rc, 0ul) << len;
        EXPECT_EQ(r.value, name) << len;
        EXPECT_EQ(r.inBuffer, len < kResultBufferSize) << len;
        EXPECT_TRUE(r.guardIntact) << len;
        ASSERT_NE(PrfTestSlot(0).pszName, nullptr);
        EXPECT_EQ(std::string(PrfTestSlot(0).pszName), name) << len;
        std::string folded(len, 'n');
        for (size_t i = 0; i < len; i += 7) folded[i] = '/';
        EXPECT_EQ(CallFunction(ZodErPrfClose, {folded.c_str()}).rc, 0ul);
        EXPECT_EQ(Log("PrfClose"), "PrfCloseProfile 11") << len;
        EXPECT_EQ(Table(), "") << len;
    }
}

TEST_F(ProfileTable, LongNameWithoutResultStorageIsNotKeptOpen) {
    RunStep({'o', "old", 11, "old"}, 0);
    RunStep({'f', "old", 0, ""}, 1);  // slot 0 name-only
    OsTestReset();
    OsTestRecord(true);
    OsTestFail(OSCALL_PrfOpenProfile, 1, 12);
    OsTestFail(OSCALL_RexxAllocateMemory, 1, 0);
    GuardedResult r = OpenGuarded(std::string(300, 'x'));
    EXPECT_EQ(r.rc, 0ul);
    EXPECT_EQ(r.value, "");
    EXPECT_TRUE(r.guardIntact);
    // Opened, no storage for the name, closed again: as a failed open.
    EXPECT_EQ(Log("RexxAllocateMemory") + "|" + Log("PrfClose"), "RexxAllocateMemory|PrfCloseProfile 12");
    EXPECT_EQ(Table(), "old:0");
}

TEST_F(ProfileTable, FailedNameCopyOpensNothing) {
    RunStep({'o', "a", 11, "a"}, 0);
    PrfTestFailCopy(1);
    RunStep({'o', "b", 12, ""}, 1);
    EXPECT_EQ(Log("Prf"), "PrfOpenProfile a");
    EXPECT_EQ(Table(), "a:11");
    RunStep({'o', "b", 12, "b"}, 2);  // only that one copy failed
    EXPECT_EQ(Table(), "a:11 b:12");
}

TEST_F(ProfileTable, ExitRoutineClosesProfilesBeforeServerAndAnchorBlock) {
    RegisterInProcess();
    RunRexx("call ZodErValue 'X', 1");  // starts the server
    ASSERT_NE(tidServer.load(), 0ul);
    RunStep({'o', "a", 11, "a"}, 0);
    RunStep({'o', "b", 12, "b"}, 1);
    RunStep({'o', "c", 13, "c"}, 2);
    RunStep({'f', "b", 0, ""}, 3);
    const std::string h = std::to_string(hab);
    OsTestReset();
    OsTestRecord(true);
    OsTestRunExitList(TC_EXIT);
    // The parked server may wait again when the close looks at its event;
    // its waits are not the exit routine's calls.
    EXPECT_EQ(LogWithout("DosWaitEventSem"),
              "PrfCloseProfile 11\nPrfCloseProfile 13\nWinTerminate " + h + "\nDosExitList 0x3");
    EXPECT_EQ(Table(), "- b:0");
}

TEST_F(ProfileTable, AbnormalEndClosesNoProfile) {
    RunStep({'o', "a", 11, "a"}, 0);
    OsTestReset();
    OsTestRecord(true);
    OsTestRunExitList(TC_TRAP);
    EXPECT_EQ(Log("Prf"), "");
    EXPECT_EQ(Table(), "a:11");
}

// The exit routine while another thread is inside a call, working on its
// slot outside the table lock: run on a thread of its own and joined, it
// must finish (not wait for the call), close every other profile, and the
// call must close what it holds or opens itself.
void ExitFromAnotherThread(int) {
    PrfTestSetCallHook(nullptr);
    std::thread end([] { OsTestRunExitList(TC_EXIT); });
    end.join();
    OsTestFail(OSCALL_PrfOpenProfile, 1, 13);
}

struct ExitInCall {
    const char* name;
    char op;
    const char* arg;
    const char* log;
    const char* table;
};

void PrintTo(const ExitInCall& row, std::ostream* os) { *os << row.name; }

class ProfileExitInCall : public ProfileTable, public ::testing::WithParamInterface<ExitInCall> {};

TEST_P(ProfileExitInCall, NeitherHangsNorLeavesAProfileOpen) {
    const ExitInCall& row = GetParam();
    RunStep({'o', "a", 11, "a"}, 0);
    RunStep({'o', "b", 12, "b"}, 1);
    OsTestReset();
    OsTestRecord(true);
    PrfTestSetCallHook(ExitFromAnotherThread);
    CallResult r = Call(row.op, row.arg);
    EXPECT_EQ(r.rc, 0ul);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(Log("Prf"), row.log);
    EXPECT_EQ(Table(), row.table);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProfileExitInCall,
    ::testing::Values(
        ExitInCall{"Open", 'o', "c",
                   "PrfCloseProfile 11\nPrfCloseProfile 12\nPrfOpenProfile c\nPrfCloseProfile 13", ""},
        ExitInCall{"Close", 'c', "a", "PrfCloseProfile 12\nPrfCloseProfile 11", ""},
        ExitInCall{"Flush", 'f', "a", "PrfCloseProfile 11\nPrfCloseProfile 12", "a:0"}),
    [](const ::testing::TestParamInfo<ExitInCall>& row) { return std::string(row.param.name); });

// Descriptors of this process open on files whose path ends in leaf.
int OpenOn(const char* leaf) {
    int count = 0;
    size_t cb = std::strlen(leaf);
    for (const std::string& t : OpenFileTargets())
        count += t.size() >= cb && t.compare(t.size() - cb, cb, leaf) == 0;
    return count;
}

void CountAtEnd(ULONG) {
    std::fprintf(stderr, "at end: %d open\n", OpenOn("/zoder_end.ini"));
    DosExitList(EXLST_EXIT, CountAtEnd);
}

TEST(ProfileEnd, RealProcessEndClosesTheFiles) {
    // A routine added after the package's, with the same order, runs after
    // it and counts what is still open. Every slot is in use.
    ScratchDir dir("zoder_end");
    const std::string file = dir / "zoder_end.ini";
    EXPECT_EXIT(
        {
            FreshPackage();
            for (int i = 0; i < kProfileSlots; ++i) CallFunction(ZodErPrfOpen, {file.c_str()});
            std::fprintf(stderr, "before: %d open\n", OpenOn("/zoder_end.ini"));
            DosExitList(0xFF01, CountAtEnd);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "before: 15 open\nat end: 0 open\n");
}

// Threads at once on real files, each with names of its own. Together they
// hold at most 12 profiles, so every open must succeed, and a name must be
// held exactly while its thread has it open: with its file removed, a flush
// creates it again only if a slot holds the name.
bool Held(const std::string& name) {
    unlink(name.c_str());
    CallFunction(ZodErPrfFlush, {name.c_str()});
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

TEST(ProfileThreads, EachThreadKeepsItsOwnSlots) {
    FreshPackage();
    ScratchDir scratch("zoder_thr");
    const std::string& dir = scratch.path();
    constexpr int kThreads = 4, kRounds = 200, kEach = 3;
    int failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string names[kEach];
                for (int k = 0; k < kEach; ++k) {
                    names[k] = dir + "/T" + std::to_string(t) + "_" + std::to_string(k) + ".ini";
                    failures[t] += CallFunction(ZodErPrfOpen, {names[k].c_str()}).value != names[k];
                }
                for (int k = 0; k < kEach; ++k) failures[t] += !Held(names[k]);
                for (int k = 0; k < kEach; ++k) {
                    std::string other = names[k];
                    other[dir.size() + 1] = 't';  // close by another letter case
                    CallFunction(ZodErPrfClose, {(k % 2 ? other : names[k]).c_str()});
                    failures[t] += Held(names[k]);
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(Table(), "");
}

}  // namespace
