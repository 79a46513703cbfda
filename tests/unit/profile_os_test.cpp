// The layer's profile calls on real files: what opens, what does not, what
// is created, handles unique while open, closes that have no effect, and the
// layer's own table limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/unit/scratch_dir.h"
#include "tests/unit/test_support.h"

namespace {

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override { FreshPackage(); }
    void TearDown() override { FreshPackage(false); }  // closes what a failed test left open
    std::string Path(const char* leaf) const { return dir_ / leaf; }
    ScratchDir dir_{"zoder_prf"};
};

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Descriptors of this process open on path.
int OpenCount(const std::string& path) {
    char want[4096];
    if (realpath(path.c_str(), want) == nullptr) return 0;
    int count = 0;
    for (const std::string& target : OpenFileTargets()) count += target == want;
    return count;
}

TEST_F(ProfileFiles, NamesThatCannotBeOpenedGiveZeroAndCreateNothing) {
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    const std::string rows[] = {
        "",                          // empty name
        Path("missing/p.ini"),       // missing directory
        Path("sub"),                 // a directory
        Path("sub/"),                // a directory, with the slash
        Path("p.ini/x"),             // a file used as a directory
        dir_ / std::string(5000, 'x'),  // longer than a path may be
    };
    ASSERT_EQ(close(open(Path("p.ini").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    for (const std::string& name : rows) EXPECT_EQ(PrfOpenProfile(hab, name.c_str()), 0ul) << name;
    EXPECT_EQ(PrfOpenProfile(hab, nullptr), 0ul);
    EXPECT_FALSE(Exists(Path("missing")));
    EXPECT_FALSE(Exists(Path("sub/x")));
}

// The open goes through the system-call seam: refused there (out of
// descriptors) it gives 0 and creates nothing; interrupted, it is made again.
TEST_F(ProfileFiles, AnOpenFailedAtTheSeamGivesZeroOrIsMadeAgain) {
    const std::string name = Path("seam.ini");
    struct Row {
        int error;
        bool opens;
    } rows[] = {{EMFILE, false}, {ENOENT, false}, {EINTR, true}};
    for (const Row& row : rows) {
        OsTestFail(OSCALL_SysOpen, 1, row.error);
        HINI hini = PrfOpenProfile(hab, name.c_str());
        EXPECT_EQ(OsTestFailsLeft(OSCALL_SysOpen), 0u) << row.error;
        EXPECT_EQ(hini != 0, row.opens) << row.error;
        EXPECT_EQ(Exists(name), row.opens) << row.error;
        if (hini != 0) {
            EXPECT_TRUE(PrfCloseProfile(hini));
        }
    }
    OsTestReset();
}

TEST_F(ProfileFiles, NoPermissionGivesZero) {
    // Root passes permission checks, so the attempt runs in a child that
    // has given root up.
    const std::string locked = Path("locked.ini");
    ASSERT_EQ(close(open(locked.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(9);
            bool ok = PrfOpenProfile(hab, locked.c_str()) == 0 &&
                      PrfOpenProfile(hab, Path("ro/new.ini").c_str()) == 0 &&
                      !Exists(Path("ro/new.ini"));
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProfileFiles, OpenCreatesHoldsAndWritesNothing) {
    const std::string fresh = Path("fresh.ini"), kept = Path("kept.ini");
    ASSERT_FALSE(Exists(fresh));
    int fd = open(kept.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, "[app]\nkey=value\n", 16), 16);
    close(fd);

    HINI a = PrfOpenProfile(hab, fresh.c_str());
    HINI b = PrfOpenProfile(hab, kept.c_str());
    HINI c = PrfOpenProfile(hab, kept.c_str());  // the same file twice
    ASSERT_NE(a, 0ul);
    ASSERT_NE(b, 0ul);
    ASSERT_NE(c, 0ul);
    EXPECT_EQ(std::set<HINI>({a, b, c}).size(), 3u);
    EXPECT_TRUE(Exists(fresh));
    EXPECT_EQ(OpenCount(fresh), 1);
    EXPECT_EQ(OpenCount(kept), 2);

    EXPECT_TRUE(PrfCloseProfile(b));
    EXPECT_EQ(OpenCount(kept), 1);
    EXPECT_FALSE(PrfCloseProfile(b));  // not open any more: no effect
    EXPECT_FALSE(PrfCloseProfile(0));
    EXPECT_FALSE(PrfCloseProfile(a ^ 0x1000));  // another generation
    EXPECT_FALSE(PrfCloseProfile(0x12345678));
    EXPECT_EQ(OpenCount(kept), 1);
    EXPECT_EQ(OpenCount(fresh), 1);
    EXPECT_TRUE(PrfCloseProfile(c));
    EXPECT_TRUE(PrfCloseProfile(a));
    EXPECT_EQ(OpenCount(kept) + OpenCount(fresh), 0);

    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
}

TEST_F(ProfileFiles, TableLimitGivesZeroAndLeaksNothing) {
    const std::string name = Path("many.ini");
    std::set<HINI> handles;
    for (;;) {
        HINI h = PrfOpenProfile(hab, name.c_str());
        if (h == 0) break;
        handles.insert(h);
        ASSERT_LE(handles.size(), kOsProfileHandles);
    }
    EXPECT_EQ(handles.size(), kOsProfileHandles);
    EXPECT_EQ(OpenCount(name), static_cast<int>(kOsProfileHandles));
    HINI first = *handles.begin();
    EXPECT_TRUE(PrfCloseProfile(first));
    HINI again = PrfOpenProfile(hab, name.c_str());
    EXPECT_NE(again, 0ul);
    EXPECT_NE(again, first);  // a reused slot gives a new handle
    EXPECT_EQ(OpenCount(name), static_cast<int>(kOsProfileHandles));
}

}  // namespace
