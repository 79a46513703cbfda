// The walk's slices and entries as the shell reads them: whatever the sizes
// of the variables, no slice is longer than the answer the shell accepts,
// and every entry reads back as it was put, its kind included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/wire/shell_request.h"

namespace {

// Sizes only, with no bytes behind them, so walks over values of about 2 GiB need no such memory.
struct Sized {
    uint64_t name;
    uint64_t value;
};

// The slices a walk cuts of these entries (values included), as the
// server cuts them: each slice's length, its head included.
std::vector<uint64_t> Cut(const std::vector<Sized>& entries, std::vector<unsigned>* counts) {
    std::vector<uint64_t> slices;
    // Moves on only when an entry is taken, so one that does not fit is measured again as the
    // first of the next slice.
    size_t next = 0;
    while (next < entries.size()) {
        uint64_t bytes = kWalkSliceHeadSize;
        unsigned taken = 0;
        for (; next < entries.size(); ++next, ++taken) {
            uint64_t size = VarEntrySize(entries[next].name, entries[next].value, true);
            // An empty slice has to take its first entry whatever the size: if it were refused
            // with taken at 0, next would stand still and the outer loop would never end.
            if (!WalkSliceTakes(bytes, taken, size)) break;
            bytes += size;
        }
        slices.push_back(bytes);
        counts->push_back(taken);
    }
    return slices;
}

constexpr uint64_t kMiB = 1024 * 1024;

// Two bounds are at work: a slice of several entries stays within kWalkSliceBytes, while a single
// entry too large for that travels alone and need only fit kVarMaxAnswer.
TEST(SessionSlice, NoSliceIsLongerThanTheShellAcceptsWhateverTheSizes) {
    const std::vector<std::vector<Sized>> walks = {
        // About 1 MiB, then the largest value: two slices, not one over.
        {{3, kMiB - 40}, {3, 2147483638}},
        {{3, kMiB - 17 - 1 - 4 - 3 - 8}, {3, kVarMaxValue}},
        {{1, 1}, {3, kVarMaxValue}, {1, 1}},
        {{kVarMaxName, kVarMaxValue}, {kVarMaxName, kVarMaxValue}},
        {{1, kMiB}, {1, kMiB}, {1, 0}},
        {{70000, 0}, {2, kMiB - 100}, {kVarMaxName, 0}, {5, 5}},
        {{1, 10}, {1, 10}, {1, 10}, {1, 10}},
    };
    for (size_t w = 0; w < walks.size(); ++w) {
        std::vector<unsigned> counts;
        std::vector<uint64_t> slices = Cut(walks[w], &counts);
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_LE(slices[i], kVarMaxAnswer) << "walk " << w << ", slice " << i;
            // A slice without entries would bring the walk no further.
            EXPECT_GE(counts[i], 1u) << "walk " << w << ", slice " << i << " holds nothing";
            if (counts[i] > 1) {
                EXPECT_LE(slices[i], kWalkSliceBytes) << "walk " << w << ", slice " << i;
            }
        }
    }
    std::vector<unsigned> counts;
    // The first entry nearly fills a slice, so the huge second one has to start its own.
    EXPECT_EQ(Cut(walks[0], &counts).size(), 2u);
    // Four tiny entries share one slice. Cut appends to counts without clearing it, which does no
    // harm here, as only the number of slices is checked.
    EXPECT_EQ(Cut(walks.back(), &counts).size(), 1u);
}

TEST(SessionSlice, TheShellAcceptsTheLargestSliceAndTheLargestGet) {
    // The longest slice is either one entry of the largest name and value behind the head, or
    // several entries up to kWalkSliceBytes; this line and the next cover one each.
    EXPECT_GE(kVarMaxAnswer, kWalkSliceHeadSize + VarEntrySize(kVarMaxName, kVarMaxValue, true));
    EXPECT_GE(kVarMaxAnswer, kWalkSliceHeadSize + kWalkSliceBytes);
    // Widened to 64 bits before the addition, so the sum cannot wrap at 32 bits.
    EXPECT_GE(kVarMaxAnswer, 1 + uint64_t{kVarMaxValue});
}

TEST(SessionSlice, EntriesReadBackWithTheirKindsAndAnyNameLength) {
    // With taken false, the entry is still written, but the reader must refuse it.
    struct Case {
        unsigned char kind;
        std::string name;
        std::string value;
        bool taken;
    };
    // "F." stands here as a variable and as a stem, so the kind alone tells them apart. A stem's
    // name must have its only dot at the end, with something before it. Names of 70000 bytes and
    // more would not survive a 16-bit length.
    const std::vector<Case> cases = {
        {kEntryVariable, "A", "1", true},
        {kEntryVariable, "F.", "empty tail", true},
        {kEntryStem, "F.", "default", true},
        {kEntryStem, "COUNT.", "", true},
        {kEntryVariable, std::string(70000, 'Q'), "long simple name", true},
        {kEntryVariable, "L." + std::string(100000, 'X'), "long tail", true},
        {kEntryStem, "F.X", "a stem line with a tail", false},
        {kEntryStem, ".", "no stem before the dot", false},
        {kEntryStem, "F", "no dot", false},
        {'?', "A", "an unknown kind", false},
    };
    for (const Case& c : cases) {
        for (bool values : {false, true}) {
            // Exactly the size VarEntrySize gives, so the check of used below also shows that
            // size, writer and reader agree.
            std::string bytes(VarEntrySize(c.name.size(), c.value.size(), values), '\0');
            VarEntryPut(reinterpret_cast<unsigned char*>(&bytes[0]), c.kind, c.name.data(),
                        static_cast<uint32_t>(c.name.size()), c.value.data(), c.value.size(), values);
            VarEntry e;
            size_t used = VarEntryNext(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), values, &e);
            // Only eight characters of the name, as some run to 100000 and would swamp a failure
            // message.
            std::string label = c.name.substr(0, 8) + (values ? " with values" : " names");
            if (!c.taken) {
                EXPECT_EQ(used, 0u) << label;
                continue;
            }
            // Stops the test on a mismatch, since the fields of e mean something only after a
            // successful read.
            ASSERT_EQ(used, bytes.size()) << label;
            EXPECT_EQ(e.kind, c.kind) << label;
            EXPECT_EQ(std::string(e.name, e.nameLength), c.name) << label;
            if (values) {
                EXPECT_EQ(std::string(e.value, e.valueLength), c.value) << label;
            }
            // Cut short anywhere: refused.
            EXPECT_EQ(VarEntryNext(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() - 1, values, &e),
                      0u)
                << label;
        }
    }
}

}  // namespace
