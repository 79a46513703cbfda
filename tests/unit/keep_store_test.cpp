// The store of a durable session: what a commit reports as done comes back
// at the next open, what failed never does, and a damaged, foreign or
// exposed file is refused with its name and the place.
#include "session/keep/keep_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "tests/unit/scratch_dir.h"

namespace {

struct Entry {
    std::string value;
    bool dropped;
    bool operator==(const Entry& o) const { return value == o.value && dropped == o.dropped; }
};
typedef std::map<std::string, Entry> State;

struct Collected {
    State state;
    std::vector<std::string> order;
};

// A stem's default under its name after kStem, beside a variable of the
// same name.
const std::string kStem = "\x01stem ";

bool Collect(void* ctx, const char* name, size_t nameLen, const char* value, size_t valueLen, bool dropped,
             bool stem) {
    Collected* c = static_cast<Collected*>(ctx);
    std::string n = (stem ? kStem : std::string()) + std::string(name, nameLen);
    c->order.push_back(n);
    c->state[n] = Entry{std::string(value, valueLen), dropped};
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    chmod(path.c_str(), 0600);
}

KeepOptions Policy(KeepSync sync) {
    KeepOptions o;
    o.sync = sync;
    return o;
}

bool Set(KeepStore* ks, const std::string& n, const std::string& v) {
    return KeepSet(ks, n.data(), n.size(), v.data(), v.size());
}

// Opens path and reads it all: true with *out, or false with the message.
bool OpenAndRead(const std::string& path, const KeepOptions& opt, State* out, std::string* msg) {
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    if (ks == nullptr) {
        *msg = m;
        return false;
    }
    Collected c;
    bool ok = KeepRestore(ks, Collect, &c, m, sizeof m);
    KeepClose(ks);
    if (!ok) {
        *msg = m;
        return false;
    }
    *out = c.state;
    return true;
}

// A store with names of each kind: long, binary, empty value, values of
// many parts, a stem's default with compounds, a compound marked dropped.
State MakeExample(const std::string& path, KeepOptions opt, bool longName = true,
                  std::vector<State>* states = nullptr) {
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    EXPECT_NE(ks, nullptr) << m;
    State want;
    if (states != nullptr) states->push_back(want);
    if (ks == nullptr) return want;
    std::string longOne = longName ? std::string(70000, 'L') + "END" : std::string("L");
    std::string binary("B\0\xff\x01", 4);
    EXPECT_TRUE(KeepSetStem(ks, "S.", 2, "default", 7));
    want[kStem + "S."] = Entry{"default", false};
    std::vector<std::pair<std::string, std::string>> sets = {
        {"A", "one"},           {"EMPTY", ""},       {"S.", "empty tail"}, {"S.1", "first"},
        {"S.2", "second"},      {longOne, "long"},  {binary, std::string("\0v\0", 3)},
        {"PARTS", std::string(100, 'p') + "q"},      {"GONE", "x"},     {"T.A", "a"},
        {"T.B", "b"},
    };
    for (auto& s : sets) {
        EXPECT_TRUE(Set(ks, s.first, s.second));
        want[s.first] = Entry{s.second, false};
    }
    EXPECT_TRUE(KeepCommit(ks));
    if (states != nullptr) states->push_back(want);
    EXPECT_TRUE(KeepMarkDropped(ks, "S.2", 3));
    want["S.2"] = Entry{"", true};
    EXPECT_TRUE(KeepDrop(ks, "GONE", 4));
    want.erase("GONE");
    EXPECT_TRUE(KeepDropPrefix(ks, "T.", 2));
    want.erase("T.A");
    want.erase("T.B");
    EXPECT_TRUE(Set(ks, "A", "ONE"));
    want["A"].value = "ONE";
    EXPECT_TRUE(KeepCommit(ks));
    if (states != nullptr) states->push_back(want);
    KeepClose(ks);
    return want;
}

TEST(KeepStore, RestoresWhatWasCommittedInNameOrder) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    State want = MakeExample(path, KeepOptions());
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    Collected c;
    ASSERT_TRUE(KeepRestore(ks, Collect, &c, m, sizeof m)) << m;
    EXPECT_TRUE(c.state == want);
    // A stem's default comes before its compounds, so that setting them in
    // this order rebuilds the pool.
    auto at = [&](const std::string& n) { return std::find(c.order.begin(), c.order.end(), n) - c.order.begin(); };
    EXPECT_LT(at(kStem + "S."), at("S.1"));
    EXPECT_LT(at(kStem + "S."), at("S.2"));
    EXPECT_LT(at(kStem + "S."), at("S."));
    // A stem's default goes with its stem's drop.
    KeepClose(ks);
    ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    ASSERT_TRUE(KeepDropPrefix(ks, "S.", 2));
    ASSERT_TRUE(KeepDrop(ks, "A", 1));
    ASSERT_TRUE(KeepCommit(ks));
    KeepClose(ks);
    State got;
    std::string msg;
    ASSERT_TRUE(OpenAndRead(path, KeepOptions(), &got, &msg)) << msg;
    for (const char* gone : {"S.", "S.1", "S.2", "A"}) EXPECT_EQ(got.count(gone), 0u) << gone;
    EXPECT_EQ(got.count(kStem + "S."), 0u);
    EXPECT_EQ(got.count("EMPTY"), 1u);
    ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    KeepClose(ks);
}

TEST(KeepStore, ALongValueAndANameOver64KiB) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    KeepOptions opt;
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    std::string name(100000, 'N');
    std::string value;
    for (int i = 0; i < (3 << 20) + 5; ++i) value.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(Set(ks, name, value));
    ASSERT_TRUE(KeepCommit(ks));
    // Shorter again, and long again.
    ASSERT_TRUE(Set(ks, name, value.substr(0, 10)));
    ASSERT_TRUE(KeepCommit(ks));
    ASSERT_TRUE(Set(ks, name, value));
    ASSERT_TRUE(KeepCommit(ks));
    KeepClose(ks);
    State got;
    std::string msg;
    ASSERT_TRUE(OpenAndRead(path, opt, &got, &msg)) << msg;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[name].value == value);
}

TEST(KeepStore, ATurnNotCommittedIsNotKept) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    ASSERT_TRUE(Set(ks, "KEPT", "1"));
    ASSERT_TRUE(KeepCommit(ks));
    ASSERT_TRUE(Set(ks, "LOST", "2"));
    ASSERT_TRUE(Set(ks, "KEPT", "3"));
    KeepClose(ks);
    State got;
    std::string msg;
    ASSERT_TRUE(OpenAndRead(path, KeepOptions(), &got, &msg)) << msg;
    State want = {{"KEPT", Entry{"1", false}}};
    EXPECT_TRUE(got == want);
}

TEST(KeepStore, SyncPolicyNames) {
    struct Case {
        const char* text;
        bool ok;
        KeepSync sync;
    } cases[] = {{"always", true, kKeepSyncAlways}, {"second", true, kKeepSyncSecond},
                 {"never", true, kKeepSyncNever},   {"Always", false, kKeepSyncAlways},
                 {"", false, kKeepSyncAlways},      {"seconds", false, kKeepSyncAlways}};
    for (const Case& c : cases) {
        KeepSync s = kKeepSyncNever;
        EXPECT_EQ(KeepSyncParse(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.sync);
            EXPECT_STREQ(KeepSyncName(s), c.text);
        }
    }
    KeepSync s;
    EXPECT_FALSE(KeepSyncParse(nullptr, &s));
}

TEST(KeepStore, OneServerPerFile) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    KeepStore* first = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(first, nullptr) << m;
    ASSERT_TRUE(Set(first, "A", "1"));
    ASSERT_TRUE(KeepCommit(first));
    // Another process, as a second server would be.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char cm[kKeepMessageMax];
        KeepStore* second = KeepOpen(path.c_str(), KeepOptions(), cm, sizeof cm);
        bool refused = second == nullptr && std::strstr(cm, "is kept by another server") != nullptr &&
                       std::strstr(cm, path.c_str()) != nullptr;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    KeepClose(first);
    KeepStore* again = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(again, nullptr) << m;
    KeepClose(again);
}

TEST(KeepStore, MadeForTheUserAloneAndRefusedWhenOthersHaveRights) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    MakeExample(path, KeepOptions());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char m[kKeepMessageMax];
    struct Case {
        const char* what;
        std::string file;
        mode_t mode;
        const char* says;
    } cases[] = {
        {"file readable by the group", path, 0640, "is not a file of this user's alone"},
        {"file writable by others", path, 0602, "is not a file of this user's alone"},
        {"directory writable by others", dir.path(), 0777, "lies in a directory that is not this user's alone"},
        {"directory writable by the group", dir.path(), 0770, "lies in a directory that is not this user's alone"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(stat(c.file.c_str(), &st), 0);
        ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
        std::string before = ReadFile(path);
        KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
        EXPECT_EQ(ks, nullptr) << c.what;
        if (ks != nullptr) KeepClose(ks);
        EXPECT_NE(std::strstr(m, c.says), nullptr) << c.what << ": " << m;
        EXPECT_NE(std::strstr(m, path.c_str()), nullptr) << c.what << ": " << m;
        EXPECT_EQ(ReadFile(path), before) << c.what;
        ASSERT_EQ(chmod(c.file.c_str(), st.st_mode & 07777), 0);
    }
    KeepStore* ks = nullptr;
    // A link in the file's place is not followed.
    std::string link = dir / "link.db";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ks = KeepOpen(link.c_str(), KeepOptions(), m, sizeof m);
    EXPECT_EQ(ks, nullptr);
    if (ks != nullptr) KeepClose(ks);
    EXPECT_NE(std::strstr(m, link.c_str()), nullptr) << m;
    // Another owner's file (only root can make one).
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
        EXPECT_EQ(ks, nullptr);
        if (ks != nullptr) KeepClose(ks);
        EXPECT_NE(std::strstr(m, "is not a file of this user's alone"), nullptr) << m;
    }
}

TEST(KeepStore, EmptyOrForeignFilesAreRefused) {
    ScratchDir dir("keep");
    char m[kKeepMessageMax];
    std::string empty = dir / "empty.db";
    WriteFile(empty, "");
    KeepStore* ks = KeepOpen(empty.c_str(), KeepOptions(), m, sizeof m);
    EXPECT_EQ(ks, nullptr);
    if (ks != nullptr) KeepClose(ks);
    EXPECT_NE(std::strstr(m, "is damaged at byte 0"), nullptr) << m;
    EXPECT_EQ(ReadFile(empty), "");

    std::string text = dir / "text.db";
    WriteFile(text, "not a database at all, only some text that is long enough\n");
    ks = KeepOpen(text.c_str(), KeepOptions(), m, sizeof m);
    EXPECT_EQ(ks, nullptr);
    if (ks != nullptr) KeepClose(ks);
    EXPECT_NE(std::strstr(m, "is damaged at byte "), nullptr) << m;

    std::string other = dir / "other.db";
    WriteFile(other, std::string("SQLite format 3\0", 16) + std::string(4080, '\0'));
    ks = KeepOpen(other.c_str(), KeepOptions(), m, sizeof m);
    EXPECT_EQ(ks, nullptr);
    if (ks != nullptr) KeepClose(ks);
    EXPECT_NE(std::strstr(m, "is damaged at byte 0: it is not a store of zoder-session"), nullptr) << m;
    EXPECT_EQ(ReadFile(other).size(), 4096u);
}

// Every byte of a small store changed: each open refuses, naming the file
// and the start of the record that holds the byte, and leaves the file as
// it was. The store cut after every byte: a cut in the header is refused,
// any other reads exactly as one of the commits left it (the torn last
// turn was never answered as done), a longer cut never as an older one.
TEST(KeepStore, EveryDamagedByteIsRefusedAndEveryCutReadsAsACommit) {
    ScratchDir dir("keep");
    std::string good = dir / "good.db";
    std::vector<State> states;
    State want = MakeExample(good, KeepOptions(), false, &states);
    std::string bytes = ReadFile(good);
    ASSERT_GT(bytes.size(), 200u);
    ASSERT_LE(bytes.size(), 4096u);  // the test stays small
    ASSERT_EQ(states.size(), 3u);
    std::string path = dir / "bad.db";
    unsigned harmless = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
        WriteFile(path, damaged);
        State got;
        std::string msg;
        if (OpenAndRead(path, KeepOptions(), &got, &msg)) {
            EXPECT_TRUE(got == want) << "byte " << i << " changed reads as other values";
            ++harmless;
            continue;
        }
        std::string start = "the store " + path + " is damaged at byte ";
        ASSERT_EQ(msg.compare(0, start.size(), start), 0) << "byte " << i << ": " << msg;
        unsigned long at = std::strtoul(msg.c_str() + start.size(), nullptr, 10);
        EXPECT_LE(at, i) << msg;
        EXPECT_TRUE(i < 32 || i - at < 200) << "byte " << i << ": " << msg;  // the record that holds it
        EXPECT_TRUE(ReadFile(path) == damaged) << "byte " << i << ": the refused file was changed";
    }
    EXPECT_EQ(harmless, 0u);  // every byte is under a check
    size_t last = 0;
    for (size_t n = 0; n < bytes.size(); ++n) {
        WriteFile(path, bytes.substr(0, n));
        State got;
        std::string msg;
        bool read = OpenAndRead(path, KeepOptions(), &got, &msg);
        if (n < 32) {
            EXPECT_FALSE(read) << n;
            EXPECT_NE(msg.find("is damaged at byte 0"), std::string::npos) << n << ": " << msg;
            continue;
        }
        ASSERT_TRUE(read) << "cut after " << n << ": " << msg;
        size_t which = states.size();
        for (size_t k = 0; k < states.size(); ++k)
            if (got == states[k]) which = k;
        ASSERT_LT(which, states.size()) << "cut after " << n << " bytes reads as no commit";
        EXPECT_GE(which, last) << n;
        last = which;
        // The torn end was cut off: the file ends at the last whole turn.
        EXPECT_LE(ReadFile(path).size(), n);
    }
    EXPECT_EQ(last, 1u);  // the whole file less one byte: the last turn is torn
}

// Zeros where the last turn's pages were not written (a file system that
// gave the length before the data): the turn is torn, not damage.
TEST(KeepStore, ZerosAtTheEndAreATornTurn) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    std::vector<State> states;
    MakeExample(path, KeepOptions(), false, &states);
    std::string bytes = ReadFile(path);
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"zeros after the end", bytes + std::string(5000, '\0')},
        {"the last 40 bytes zero", bytes.substr(0, bytes.size() - 40) + std::string(40, '\0')},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.file);
        State got;
        std::string msg;
        ASSERT_TRUE(OpenAndRead(path, KeepOptions(), &got, &msg)) << c.what << ": " << msg;
        EXPECT_TRUE(got == (c.file.size() > bytes.size() ? states[2] : states[1])) << c.what;
    }
}

// RLIMIT_FSIZE: a write that cannot be made turns the store read-only; the
// turn that failed is in the file in no part, what was kept before is.
TEST(KeepStore, AFailedWriteTurnsTheStoreReadOnly) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    ASSERT_TRUE(Set(ks, "A", "kept"));
    ASSERT_TRUE(Set(ks, "B", "kept too"));
    ASSERT_TRUE(KeepCommit(ks));
    KeepInfo info;
    KeepInfoGet(ks, &info);
    EXPECT_FALSE(info.readOnly);
    EXPECT_STREQ(info.reason, "");
    EXPECT_STREQ(KeepReadOnlyMessage(ks), "");

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool done = Set(ks, "A", "changed in the failing turn");
    std::string big(1 << 20, 'x');
    done = done && Set(ks, "BIG", big);
    done = done && KeepCommit(ks);
    EXPECT_FALSE(done);
    EXPECT_TRUE(KeepReadOnly(ks));
    EXPECT_NE(std::strstr(KeepReadOnlyMessage(ks), path.c_str()), nullptr) << KeepReadOnlyMessage(ks);
    EXPECT_NE(std::strstr(KeepReadOnlyMessage(ks), "is read-only: the file may grow no larger"), nullptr)
        << KeepReadOnlyMessage(ks);
    // Every later change is refused, however small, with the limit gone too.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_FALSE(Set(ks, "C", "1"));
    EXPECT_FALSE(KeepDrop(ks, "A", 1));
    EXPECT_FALSE(KeepDropPrefix(ks, "A", 1));
    EXPECT_FALSE(KeepMarkDropped(ks, "A", 1));
    EXPECT_TRUE(KeepCommit(ks));  // nothing was begun
    KeepInfoGet(ks, &info);
    EXPECT_TRUE(info.readOnly);
    EXPECT_NE(std::strstr(info.reason, "may grow no larger"), nullptr) << info.reason;
    EXPECT_STREQ(info.path, path.c_str());
    EXPECT_GT(info.bytes, 0u);
    KeepClose(ks);
    State got;
    std::string msg;
    ASSERT_TRUE(OpenAndRead(path, KeepOptions(), &got, &msg)) << msg;
    State want = {{"A", Entry{"kept", false}}, {"B", Entry{"kept too", false}}};
    EXPECT_TRUE(got == want);
}

// A full file system (a small tmpfs in a mount namespace of a child's own;
// root only): the same, with the disk's own message.
TEST(KeepStore, AFullDiskTurnsTheStoreReadOnly) {
    ScratchDir dir("keep");
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFd[0]);
        char r = 'S';
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
            (void)!write(pipeFd[1], &r, 1);
            _exit(0);
        }
        std::string path = mnt + "/s.db";
        char m[kKeepMessageMax];
        KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
        r = 'o';
        if (ks == nullptr) _exit(10);
        if (!Set(ks, "A", "kept") || !KeepCommit(ks)) _exit(11);
        std::string big(256 * 1024, 'x');
        int turns = 0;
        for (; turns < 10; ++turns) {
            if (!Set(ks, "BIG." + std::to_string(turns), big) || !KeepCommit(ks)) break;
        }
        if (turns == 10) _exit(12);
        if (!KeepReadOnly(ks) || std::strstr(KeepReadOnlyMessage(ks), "is read-only: the disk is full") == nullptr) {
            std::fprintf(stderr, "%s\n", KeepReadOnlyMessage(ks));
            _exit(13);
        }
        if (Set(ks, "C", "1")) _exit(14);
        KeepClose(ks);
        // Read where there is room: what was kept before the disk was full.
        std::string copy = dir / "copy.db";
        WriteFile(copy, ReadFile(path));
        State got, want;
        want["A"] = Entry{"kept", false};
        for (int k = 0; k < turns; ++k) want["BIG." + std::to_string(k)] = Entry{big, false};
        std::string msg;
        if (!OpenAndRead(copy, KeepOptions(), &got, &msg)) {
            std::fprintf(stderr, "%s\n", msg.c_str());
            _exit(15);
        }
        if (!(got == want)) _exit(16);
        (void)!write(pipeFd[1], &r, 1);
        _exit(0);
    }
    close(pipeFd[1]);
    char r = 0;
    ssize_t got = read(pipeFd[0], &r, 1);
    close(pipeFd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (got == 1 && r == 'S') GTEST_SKIP() << "no mount namespace for this user: the RLIMIT_FSIZE test stands for it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(KeepStore, AFailedSyncOfTheLogTurnsTheStoreReadOnly) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), KeepOptions{kKeepSyncSecond}, m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    OsTestFail(OSCALL_SysDataSync, 1, EIO);
    ASSERT_TRUE(Set(ks, "A", "1"));
    ASSERT_TRUE(KeepCommit(ks));
    KeepTestSettle(ks);
    EXPECT_EQ(OsTestFailsLeft(OSCALL_SysDataSync), 0u);
    EXPECT_FALSE(Set(ks, "B", "2"));
    EXPECT_NE(std::strstr(KeepReadOnlyMessage(ks), "is read-only: the log could not be made durable"), nullptr)
        << KeepReadOnlyMessage(ks);
    OsTestReset();
    KeepClose(ks);
}

// --sync second: the store's own thread makes the log durable after a
// commit, and with nothing to do it waits without a timeout.
TEST(KeepStore, SecondSyncsTheLogAfterACommit) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), KeepOptions{kKeepSyncSecond}, m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    OsTestRecord(true);
    ASSERT_TRUE(Set(ks, "A", "1"));
    ASSERT_TRUE(KeepCommit(ks));
    KeepTestSettle(ks);
    OsTestRecord(false);
    std::string log;
    for (int i = 0; i < OsTestLogCount(); ++i) log += std::string(OsTestLogEntry(i)) + "\n";
    EXPECT_NE(log.find("SysDataSync"), std::string::npos) << log;
    OsTestReset();
    KeepClose(ks);
}

// Many turns of overwrites: the store's thread compacts the log, which
// stays near the size of what is kept, and reads back the same.
TEST(KeepStore, TheFileDoesNotGrowWithOverwrites) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    KeepOptions opt;
    opt.sync = kKeepSyncNever;
    opt.compactBytes = 256 * 1024;
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    std::string value(10000, 'v');
    State want;
    uint64_t most = 0;
    for (int turn = 0; turn < 400; ++turn) {
        for (int k = 0; k < 10; ++k) {
            value[0] = static_cast<char>('a' + turn % 26);
            std::string n = "V." + std::to_string(k);
            ASSERT_TRUE(Set(ks, n, value));
            want[n] = Entry{value, false};
        }
        if (turn % 7 == 0) {
            ASSERT_TRUE(KeepDropPrefix(ks, "W.", 2));
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(Set(ks, "W." + std::to_string(k), std::to_string(turn)));
        }
        ASSERT_TRUE(KeepCommit(ks));
        if (turn % 5 == 0) KeepTestSettle(ks);  // else it compacts while turns go on
        KeepInfo info;
        KeepInfoGet(ks, &info);
        if (info.bytes > most) most = info.bytes;
    }
    for (int k = 0; k < 3; ++k) want["W." + std::to_string(k)] = Entry{"399", false};
    KeepTestSettle(ks);
    EXPECT_GT(KeepTestCompactions(ks), 10u);
    // 40 MB written; 100 KB kept.
    EXPECT_LT(most, 4u << 20) << most;
    KeepClose(ks);
    State got;
    std::string msg;
    ASSERT_TRUE(OpenAndRead(path, opt, &got, &msg)) << msg;
    EXPECT_TRUE(got == want);
    struct stat st;
    EXPECT_NE(stat((path + ".compact").c_str(), &st), 0);
}

// A store damaged in its middle is refused; the recovery copies every
// whole turn that is still readable, before and after the damage, into a
// new file.
TEST(KeepStore, RecoveryKeepsWhatIsReadable) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    State want;
    std::vector<uint64_t> ends;
    {
        KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
        ASSERT_NE(ks, nullptr) << m;
        for (int k = 0; k < 400; ++k) {
            std::string n = "R." + std::to_string(k);
            std::string v = std::string(200, static_cast<char>('a' + k % 26)) + std::to_string(k);
            ASSERT_TRUE(Set(ks, n, v));
            ASSERT_TRUE(KeepCommit(ks));
            want[n] = Entry{v, false};
            KeepInfo info;
            KeepInfoGet(ks, &info);
            ends.push_back(info.bytes);
        }
        KeepClose(ks);
    }
    std::string bytes = ReadFile(path);
    // Inside the value of R.200.
    size_t at = ends[199] + 24 + 5 + 50;
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    WriteFile(path, bytes);
    State got;
    std::string msg;
    ASSERT_FALSE(OpenAndRead(path, KeepOptions(), &got, &msg));
    EXPECT_NE(msg.find("is damaged at byte " + std::to_string(ends[199]) + ":"), std::string::npos) << msg;

    std::string fixed = dir / "fixed.db";
    uint64_t kept = 0, lost = 0;
    ASSERT_TRUE(KeepRecover(path.c_str(), fixed.c_str(), &kept, &lost, m, sizeof m)) << m;
    EXPECT_EQ(lost, 1u);
    ASSERT_TRUE(OpenAndRead(fixed, KeepOptions(), &got, &msg)) << msg;
    State less = want;
    less.erase("R.200");
    EXPECT_TRUE(got == less);
    struct stat st;
    ASSERT_EQ(stat(fixed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The damaged file is left as it was; an existing target is refused.
    EXPECT_TRUE(ReadFile(path) == bytes);
    EXPECT_FALSE(KeepRecover(path.c_str(), fixed.c_str(), &kept, &lost, m, sizeof m));
    EXPECT_NE(std::strstr(m, "must not exist yet"), nullptr) << m;
}

// A write or sync that fails through the layer's seam: the commit fails,
// the turn is cut off the file again, the store says why and stays
// read-only.
TEST(KeepStore, AFailedCommitLeavesNothingOfItsTurn) {
    struct Case {
        OsCall call;
        long err;
        KeepSync sync;
        const char* says;
    } cases[] = {
        {OSCALL_SysWrite, ENOSPC, kKeepSyncNever, "is read-only: the disk is full"},
        {OSCALL_SysWrite, EIO, kKeepSyncSecond, "is read-only: a write failed"},
        {OSCALL_SysDataSync, EIO, kKeepSyncAlways, "is read-only: the log could not be made durable"},
    };
    for (const Case& c : cases) {
        ScratchDir dir("keep");
        std::string path = dir / "s.db";
        char m[kKeepMessageMax];
        KeepStore* ks = KeepOpen(path.c_str(), Policy(c.sync), m, sizeof m);
        ASSERT_NE(ks, nullptr) << m;
        ASSERT_TRUE(Set(ks, "A", "kept"));
        ASSERT_TRUE(KeepCommit(ks));
        OsTestFail(c.call, 1, c.err);
        bool done = Set(ks, "A", "failed") && Set(ks, "B", "failed") && KeepCommit(ks);
        EXPECT_FALSE(done) << c.says;
        EXPECT_EQ(OsTestFailsLeft(c.call), 0u);
        OsTestReset();
        EXPECT_NE(std::strstr(KeepReadOnlyMessage(ks), c.says), nullptr) << KeepReadOnlyMessage(ks);
        EXPECT_FALSE(Set(ks, "C", "1"));
        KeepClose(ks);
        State got;
        std::string msg;
        ASSERT_TRUE(OpenAndRead(path, KeepOptions(), &got, &msg)) << msg;
        State only = {{"A", Entry{"kept", false}}};
        EXPECT_TRUE(got == only) << c.says;
    }
}

// The writer's compaction, held at one of its steps until the kill.
int g_compactStep = -1;
int g_compactFd = -1;
void HoldCompaction(OsTestPoint point, ULONG, ULONG detail) {
    if (point != OSPOINT_KeepCompacting || static_cast<int>(detail) != g_compactStep) return;
    char c = 'c';
    if (write(g_compactFd, &c, 1) == 1)
        for (;;) pause();
}

// A writer that sets K = 1, 2, 3, ... one turn each, telling each value
// once its commit is done, killed (SIGKILL) after a varying number of
// them, and every fourth time while its store's thread compacts (held at
// one of the compaction's steps): after each kill every value told is
// there (K at least the last told, and at most one more).
TEST(KeepStore, AKilledWriterLosesNothingItWasTold) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    unsigned seed = 12345;
    long lastTold = 0;
    unsigned compactedRuns = 0;
    for (int run = 0; run < 200; ++run) {
        KeepSync sync = static_cast<KeepSync>(run % 3);
        int step = run % 4 == 0 ? (run / 4) % 3 : -1;
        int pipeFd[2], compactPipe[2];
        ASSERT_EQ(pipe(pipeFd), 0);
        ASSERT_EQ(pipe(compactPipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeFd[0]);
            close(compactPipe[0]);
            g_compactStep = step;
            g_compactFd = compactPipe[1];
            if (step >= 0) g_osTestPoint.store(HoldCompaction);
            KeepOptions opt = Policy(sync);
            opt.compactBytes = 64 * 1024;
            char m[kKeepMessageMax];
            KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
            if (ks == nullptr) _exit(2);
            Collected c;
            if (!KeepRestore(ks, Collect, &c, m, sizeof m)) _exit(3);
            long k = c.state.count("K") ? std::atol(c.state["K"].value.c_str()) : 0;
            std::string filler(2000, 'f');
            for (;;) {
                ++k;
                std::string v = std::to_string(k);
                if (!Set(ks, "K", v) || !Set(ks, "F." + std::to_string(k % 20), filler) || !KeepCommit(ks)) _exit(4);
                if (write(pipeFd[1], &k, sizeof k) != sizeof k) _exit(5);
                // A compaction to hold reaches its step before the writer
                // has outrun it.
                if (step >= 0) KeepTestSettle(ks);
            }
        }
        close(pipeFd[1]);
        close(compactPipe[1]);
        seed = seed * 1103515245u + 12345u;
        unsigned want = 1 + (seed >> 16) % 60;
        long told = lastTold;
        long first = lastTold;
        if (step >= 0) {
            // Until the compaction has reached its step (the writer's pipe
            // is read meanwhile, in turns, so that it never fills).
            char c;
            for (;;) {
                pollfd fds[2] = {{compactPipe[0], POLLIN, 0}, {pipeFd[0], POLLIN, 0}};
                ASSERT_GT(poll(fds, 2, -1), 0);
                if (fds[0].revents != 0) {
                    ASSERT_EQ(read(compactPipe[0], &c, 1), 1) << "the writer ended before its compaction";
                    break;
                }
                long k;
                ASSERT_EQ(read(pipeFd[0], &k, sizeof k), static_cast<ssize_t>(sizeof k));
                ASSERT_LT(k - first, 20000) << "no compaction in 20000 turns, run " << run << " step " << step;
                told = k;
            }
            ++compactedRuns;
        }
        for (unsigned i = 0; step < 0 && i < want; ++i) {
            long k;
            if (read(pipeFd[0], &k, sizeof k) != sizeof k) break;
            told = k;
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        long k;
        while (read(pipeFd[0], &k, sizeof k) == sizeof k) told = k;
        close(pipeFd[0]);
        close(compactPipe[0]);
        State got;
        std::string msg;
        ASSERT_TRUE(OpenAndRead(path, KeepOptions(), &got, &msg)) << "run " << run << ": " << msg;
        long kept = got.count("K") ? std::atol(got["K"].value.c_str()) : 0;
        ASSERT_GE(kept, told) << "run " << run << " (" << KeepSyncName(sync) << ")";
        ASSERT_LE(kept, told + 1) << "run " << run;
        lastTold = kept;
    }
    std::printf("K = %ld after 200 kills, %u of them during a compaction\n", lastTold, compactedRuns);
    EXPECT_EQ(compactedRuns, 50u);
}

TEST(KeepStore, CrcIsCastagnoli) {
    // The check value of CRC-32C, and the same in pieces.
    EXPECT_EQ(KeepCrc(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(KeepCrc(KeepCrc(0, "1234", 4), "56789", 5), 0xE3069283u);
    EXPECT_EQ(KeepCrc(0, "", 0), 0u);
}

}  // namespace
