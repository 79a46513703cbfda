// Requests for compound names as the pool's failures meet them: every pool
// call a fetch or a set makes (lookups of the tail's components included),
// failed in turn through the layer's faults, never lets the call pass for a
// success; names that no request of the pool holds are refused whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vars/pool_request.h"
#include "vars/shared_functions.h"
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

// A stem set copies its value into every tail the stem holds (with a value
// or dropped) besides its own: the room tried counts each copy, never
// fewer than the pool makes.
TEST_F(PoolRequest, AStemSetTriesRoomForACopyInEveryTail) {
    Set("LONG", std::string(300, 'l'));
    struct Row {
        const char* label;
        const char* stem;
        std::vector<std::string> steps;  // "set NAME", "drop NAME", "get NAME"
        uint64_t copies;
    };
    const std::vector<Row> rows = {
        {"no tails", "A.", {}, 1},
        {"three tails", "B.", {"set B.1", "set B.2", "set b.3"}, 4},
        {"a tail set twice", "C.", {"set C.1", "set C.1"}, 2},
        {"a tail dropped stays", "D.", {"set D.1", "set D.2", "drop D.1"}, 3},
        {"the stem dropped", "E.", {"set E.1", "set E.2", "drop E."}, 1},
        {"unset tails dropped under a stem value", "F.", {"set F.", "drop F.1", "drop F.2"}, 3},
        {"unset tails dropped, no stem value", "G.", {"drop G.1", "drop G.2"}, 1},
        {"unset tails fetched", "H.", {"set H.", "get H.1", "get H.2"}, 1},
        {"tails set under a stem value", "I.", {"set I.", "set I.1", "set I.2"}, 3},
        {"a long tail", "J.", {"set J.LONG", "set J.1"}, 3},
        {"tails after the stem's drop", "K.", {"set K.1", "drop K.", "set K.2"}, 2},
    };
    const std::string value(1 << 20, 'v');
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        for (const std::string& step : r.steps) {
            std::string name = step.substr(step.find(' ') + 1);
            if (step.compare(0, 4, "set ") == 0)
                Set(name, "x");
            else if (step.compare(0, 5, "drop ") == 0)
                CallFunction(ZodErDrop, {name.c_str()});
            else
                Fetch(name);
        }
        Set(r.stem, value);
        uint64_t asked = ShrTestRoomAsked();
        EXPECT_GE(asked, r.copies * value.size());
        EXPECT_LT(asked, (r.copies + 1) * value.size());
        // The set was made: every tail reads the stem's value.
        EXPECT_EQ(Fetch(std::string(r.stem) + "1"), value);
    }
}

// Without room for every copy the stem set is refused: the stem and its
// tails keep their values, and the count it failed on stands.
TEST_F(PoolRequest, AStemSetWithoutRoomForEveryCopyChangesNothing) {
    Set("S.", "d");
    Set("S.1", "one");
    Set("S.2", "two");
    ShrTestFailRoom(1);
    EXPECT_EQ(Set("S.", std::string(2 << 20, 'b')), "ERROR:");
    EXPECT_GE(ShrTestRoomAsked(), 3u * (2 << 20));
    EXPECT_EQ(Fetch("S.1"), "one");
    EXPECT_EQ(Fetch("S.2"), "two");
    EXPECT_EQ(Fetch("S.Q"), "d");
    EXPECT_EQ(Set("S.", "e"), "");
    EXPECT_EQ(Fetch("S.1"), "e");
}

// No memory for a stem's record of tails: its cost is no longer known, so
// every stem set is refused from then on, and the other calls go on.
TEST_F(PoolRequest, StemSetsAreRefusedOnceTheCountOfTailsIsLost) {
    Set("S.", "d");
    ShrTestFailTailRecord();
    Set("T.1", "one");  // the record of stem T. cannot be made
    EXPECT_EQ(Set("S.", "e"), "ERROR:");
    EXPECT_EQ(Set("T.", "e"), "ERROR:");
    EXPECT_EQ(Fetch("S.Q"), "d");
    EXPECT_EQ(Fetch("T.1"), "one");
    EXPECT_EQ(Set("S.1", "tail"), "ERROR:");  // new, and made
    EXPECT_EQ(Fetch("S.1"), "tail");
    EXPECT_EQ(Set("S.1", "again"), "");
}
