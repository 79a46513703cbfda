// Requests for compound names as the pool's failures meet them: every pool
// call a fetch or a set makes (lookups of the tail's components included),
// failed in turn through the layer's faults, never lets the call pass for a
// success; names that no request of the pool holds are refused whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shr/pool_request.h"
#include "shr/shared_functions.h"
#include "tests/unit/test_support.h"

namespace {

class PoolRequest : public ::testing::Test {
protected:
    void SetUp() override { FreshPackage(true); }
};

int PoolCalls() {
    std::string log = Log("Rexx");
    int n = 0;
    for (size_t at = 0; (at = log.find("RexxVariablePool", at)) != std::string::npos; at += 16) ++n;
    return n;
}

std::string Fetch(const std::string& name) { return CallFunction(ZodErValue, {name.c_str()}).value; }
std::string Set(const std::string& name, const std::string& value) {
    return CallFunction(ZodErValue, {name.c_str(), value.c_str()}).value;
}

// Values longer than the result buffer, set and unset, through a simple
// name, a short tail (the symbolic interface) and a long one (the direct
// interface under the derived name).
struct LongFetch {
    const char* label;
    std::string name;
    std::string value;  // empty: unset, its name is the value
};

std::vector<LongFetch> LongFetches() {
    return {
        {"simple", "F", std::string(1000, 'v')},
        {"short tail", "S.SHORT", std::string(1000, 'w')},
        {"long tail", "S.LONG", std::string(1000, 'x')},
        {"long tail, two components", "S.SHORT.LONG", std::string(300, 'y')},
        {"long tail, unset", "S.LONG.SHORT", ""},
    };
}

TEST_F(PoolRequest, ALongFetchWhoseLastPoolCallHasNoMemoryRaises40) {
    Set("SHORT", "tail");
    Set("LONG", std::string(300, 'l'));
    for (const LongFetch& c : LongFetches()) {
        SCOPED_TRACE(c.label);
        if (!c.value.empty()) Set(c.name, c.value);
        OsTestReset();
        OsTestRecord(true);
        CallResult whole = CallFunction(ZodErValue, {c.name.c_str()});
        int calls = PoolCalls();
        ASSERT_EQ(whole.rc, 0ul);
        ASSERT_GT(whole.value.size(), 256u);
        if (!c.value.empty()) {
            ASSERT_EQ(whole.value, c.value);
        }
        // Each call of the fetch in turn, the second exchange last.
        for (int nth = 1; nth <= calls; ++nth) {
            OsTestReset();
            OsTestFail(OSCALL_RexxVariablePool, static_cast<unsigned>(nth), RXSHV_MEMFL);
            EXPECT_EQ(CallFunction(ZodErValue, {c.name.c_str()}).rc, 40ul) << "call " << nth << " of " << calls;
        }
        OsTestReset();
        EXPECT_EQ(Fetch(c.name), whole.value);
    }
}

TEST_F(PoolRequest, ASetWhoseAnyPoolCallFailsIsRefusedAndChangesNothing) {
    Set("SHORT", "tail");
    Set("LONG", std::string(300, 'l'));
    for (const char* name : {"S.SHORT", "S.LONG", "S.SHORT.LONG", "S.LONG.SHORT"}) {
        SCOPED_TRACE(name);
        Set(name, "old");
        OsTestReset();
        OsTestRecord(true);
        ASSERT_EQ(Set(name, "probe"), "");
        int calls = PoolCalls();
        ASSERT_EQ(Set(name, "old"), "");
        for (int nth = 1; nth <= calls; ++nth) {
            for (long rc : {long{RXSHV_MEMFL}, long{RXSHV_BADN}}) {
                OsTestReset();
                OsTestFail(OSCALL_RexxVariablePool, static_cast<unsigned>(nth), rc);
                EXPECT_EQ(Set(name, "new"), "ERROR:") << "call " << nth << " of " << calls << " rc " << rc;
                OsTestReset();
                EXPECT_EQ(Fetch(name), "old") << "call " << nth << " of " << calls << " rc " << rc;
            }
        }
    }
}

TEST_F(PoolRequest, ASetWithoutRoomForTheDerivedNameIsRefused) {
    Set("LONG", std::string(300, 'l'));
    Set("S.LONG.LONG", "old");
    // The written name and value have room; the name derived from them
    // (the second check) has none.
    ShrTestFailRoom(1, 1);
    EXPECT_EQ(Set("S.LONG.LONG", "new"), "ERROR:");
    ShrTestFailRoom(0);
    EXPECT_EQ(Fetch("S.LONG.LONG"), "old");
    EXPECT_EQ(Set("S.LONG.LONG", "new"), "");
    EXPECT_EQ(Fetch("S.LONG.LONG"), "new");
}

// A tail that resolves to more than 256 characters goes to the direct
// interface, which takes neither a byte that is not a symbol character in
// it nor a name that starts with a dot: such a name is refused, and no
// other name is changed for it.
TEST_F(PoolRequest, NamesNoRequestOfThePoolHoldsAreRefusedWhole) {
    std::string longTail(300, 'k');
    struct Row {
        const char* label;
        const char* name;
        std::string component;  // the value of shared T
        bool held;
    };
    const std::vector<Row> rows = {
        {"blank in a long component", "S.T", longTail + " ", false},
        {"NUL in a long component", "S.T", longTail + std::string(1, '\0'), false},
        {"0xE9 in a long component", "S.T", longTail + "\xE9", false},
        {"blank, short tail", "S.T", "k k", true},
        {"symbol characters, long", "S.T", longTail + "!?_@#$.9", true},
        {"stem of a dot, long tail", ".T", longTail, false},
        {"stem of a dot, short tail", ".T", "k", true},
        {"stem of a digit, long tail", "9.T", longTail, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        RXSTRING args[2];
        MAKERXSTRING(args[0], const_cast<char*>("T"), 1);
        MAKERXSTRING(args[1], const_cast<char*>(r.component.data()), r.component.size());
        CallFunctionRaw(ZodErValue, 2, args);
        Set("S.KEEP", "kept");
        // Unset, its name in capitals, tail value included.
        std::string unset = std::string(r.name, std::strchr(r.name, '.') + 1) + r.component;
        for (char& c : unset) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (r.held) {
            EXPECT_EQ(Set(r.name, "v"), "ERROR:");  // new
            EXPECT_EQ(Fetch(r.name), "v");
            EXPECT_EQ(CallFunction(ZodErDrop, {r.name}).value, "");
            EXPECT_EQ(Fetch(r.name), unset);
        } else {
            EXPECT_EQ(Set(r.name, "v"), "ERROR:");
            EXPECT_EQ(Fetch(r.name), "");
            EXPECT_EQ(Set(r.name, "v"), "ERROR:");  // still not stored
            EXPECT_EQ(CallFunction(ZodErDrop, {r.name}).value, "");
        }
        EXPECT_EQ(Fetch("S.KEEP"), "kept");
        EXPECT_EQ(Fetch("S."), "S.");  // no stem value set on the way
    }
}

}  // namespace
