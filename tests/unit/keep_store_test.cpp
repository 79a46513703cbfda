// The store of a durable session: what a commit reports as done comes back
// at the next open, what failed never does, and a damaged, foreign or
// exposed file is refused with its name and the place.
#include "session/keep/keep_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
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

bool Collect(void* ctx, const char* name, size_t nameLen, const char* value, size_t valueLen, bool dropped) {
    Collected* c = static_cast<Collected*>(ctx);
    std::string n(name, nameLen);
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

KeepOptions SmallParts(KeepSync sync = kKeepSyncAlways) {
    KeepOptions o;
    o.sync = sync;
    o.chunk = 7;  // values of many parts in a small file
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
State MakeExample(const std::string& path, KeepOptions opt, bool longName = true) {
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    EXPECT_NE(ks, nullptr) << m;
    State want;
    if (ks == nullptr) return want;
    std::string longOne = longName ? std::string(70000, 'L') + "END" : std::string("L");
    std::string binary("B\0\xff\x01", 4);
    std::vector<std::pair<std::string, std::string>> sets = {
        {"A", "one"},           {"EMPTY", ""},       {"S.", "default"}, {"S.1", "first"},
        {"S.2", "second"},      {longOne, "long"},  {binary, std::string("\0v\0", 3)},
        {"PARTS", std::string(100, 'p') + "q"},      {"GONE", "x"},     {"T.A", "a"},
        {"T.B", "b"},
    };
    for (auto& s : sets) {
        EXPECT_TRUE(Set(ks, s.first, s.second));
        want[s.first] = Entry{s.second, false};
    }
    EXPECT_TRUE(KeepCommit(ks));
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
    KeepClose(ks);
    return want;
}

TEST(KeepStore, RestoresWhatWasCommittedInNameOrder) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    State want = MakeExample(path, SmallParts());
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), SmallParts(), m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    Collected c;
    ASSERT_TRUE(KeepRestore(ks, Collect, &c, m, sizeof m)) << m;
    EXPECT_TRUE(c.state == want);
    // A stem's default comes before its compounds, so that setting them in
    // this order rebuilds the pool.
    auto at = [&](const std::string& n) { return std::find(c.order.begin(), c.order.end(), n) - c.order.begin(); };
    EXPECT_LT(at("S."), at("S.1"));
    EXPECT_LT(at("S."), at("S.2"));
    std::string v;
    bool found = false, dropped = false;
    ASSERT_TRUE(KeepLookup(ks, "PARTS", 5, &v, &found, &dropped));
    EXPECT_TRUE(found);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(v, want["PARTS"].value);
    ASSERT_TRUE(KeepLookup(ks, "GONE", 4, &v, &found, &dropped));
    EXPECT_FALSE(found);
    KeepClose(ks);
}

TEST(KeepStore, AValueOfMoreThanOnePartAndANameOver64KiB) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    KeepOptions opt;
    opt.chunk = 1 << 20;
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    std::string name(100000, 'N');
    std::string value;
    for (int i = 0; i < (3 << 20) + 5; ++i) value.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(Set(ks, name, value));
    ASSERT_TRUE(KeepCommit(ks));
    // Shorter again: the old parts go.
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
    // A WAL left with wider rights is refused too.
    WriteFile(path + "-wal", "");
    chmod((path + "-wal").c_str(), 0644);
    KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
    EXPECT_EQ(ks, nullptr);
    if (ks != nullptr) KeepClose(ks);
    EXPECT_NE(std::strstr(m, "-wal is not a file of this user's alone"), nullptr) << m;
    unlink((path + "-wal").c_str());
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
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    chmod(other.c_str(), 0600);
    ks = KeepOpen(other.c_str(), KeepOptions(), m, sizeof m);
    EXPECT_EQ(ks, nullptr);
    if (ks != nullptr) KeepClose(ks);
    EXPECT_NE(std::strstr(m, "not a store of zoder-session"), nullptr) << m;
}

// Every byte of a small store changed, and the store cut after every byte:
// each open either refuses, naming the file and the place, and leaves the
// file as it was, or reads exactly what was kept (the byte was one SQLite
// does not use). Nothing reads as other values.
TEST(KeepStore, EveryDamagedOrCutByteIsRefusedOrHarmless) {
    ScratchDir dir("keep");
    std::string good = dir / "good.db";
    State want = MakeExample(good, SmallParts(), false);
    std::string bytes = ReadFile(good);
    ASSERT_GT(bytes.size(), 4096u);
    ASSERT_LE(bytes.size(), 6u * 4096u);  // the test stays small
    std::string path = dir / "bad.db";
    unsigned refused = 0, harmless = 0, unclear = 0, unnamed = 0;
    auto tryOne = [&](const std::string& damaged, const std::string& what) {
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
        WriteFile(path, damaged);
        State got;
        std::string msg;
        if (OpenAndRead(path, SmallParts(), &got, &msg)) {
            EXPECT_TRUE(got == want) << what << " read as other values";
            ++harmless;
            return got == want;
        }
        bool clear = msg.find("the store " + path + " is damaged at ") == 0;
        if (msg.find("SQLite does not name") != std::string::npos) ++unnamed;
        if (!clear && unclear++ < 10) ADD_FAILURE() << what << ": " << msg;
        if (!clear && getenv("KEEP_DEBUG")) std::fprintf(stderr, "U %s: %s\n", what.c_str(), msg.c_str());
        EXPECT_TRUE(ReadFile(path) == damaged) << what << ": the refused file was changed";
        ++refused;
        return clear;
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
        tryOne(damaged, "byte " + std::to_string(i) + " changed");
    }
    for (size_t n = 0; n < bytes.size(); ++n) {
        tryOne(bytes.substr(0, n), "cut after " + std::to_string(n) + " bytes");
    }
    EXPECT_EQ(unclear, 0u);
    // Cuts are all refused: the file says how long it is.
    EXPECT_GE(refused, bytes.size());
    std::printf("%zu bytes: %u refused (%u at a page SQLite does not name), %u harmless\n", bytes.size(), refused,
                unnamed, harmless);
}

// The WAL of a server killed after several commits, cut after every byte:
// each open reads exactly what one of the commits left, never a part of a
// commit (a torn last commit was never answered as done).
TEST(KeepStore, AWalCutAnywhereReadsAsACommit) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    std::vector<State> states(1);
    {
        char m[kKeepMessageMax];
        KeepStore* ks = KeepOpen(path.c_str(), SmallParts(), m, sizeof m);
        ASSERT_NE(ks, nullptr) << m;
        KeepClose(ks);  // the tables in the file itself, the WAL empty
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char m[kKeepMessageMax];
        KeepOptions opt = SmallParts();
        opt.checkpointPages = 1000000;  // all in the WAL
        KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
        if (ks == nullptr) _exit(2);
        for (int turn = 1; turn <= 3; ++turn) {
            for (int k = 0; k < 3; ++k) {
                std::string n = "K." + std::to_string(k);
                std::string v = std::to_string(turn) + std::string(static_cast<size_t>(turn * 10), 'v');
                if (!Set(ks, n, v)) _exit(3);
            }
            if (!KeepCommit(ks)) _exit(3);
        }
        _exit(0);  // as if killed: no close, no checkpoint
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int turn = 1; turn <= 3; ++turn) {
        State s;
        for (int k = 0; k < 3; ++k)
            s["K." + std::to_string(k)] = Entry{std::to_string(turn) + std::string(static_cast<size_t>(turn * 10), 'v'), false};
        states.push_back(s);
    }
    std::string db = ReadFile(path);
    std::string wal = ReadFile(path + "-wal");
    ASSERT_GT(wal.size(), 32u);
    ASSERT_LE(wal.size(), 16u * 4128u);
    std::string copy = dir / "copy.db";
    int last = -1;
    // Every byte of the WAL's header and of each frame's header, and every
    // 61st byte of the pages between: a cut inside a page reads the same
    // wherever it falls, since a frame's checksum covers its whole page.
    std::vector<size_t> cuts;
    for (size_t n = 0; n <= wal.size(); ++n) {
        size_t inFrame = n < 32 ? 0 : (n - 32) % (4096 + 24);
        if (n < 32 || inFrame < 24 || inFrame % 61 == 0 || n == wal.size()) cuts.push_back(n);
    }
    for (size_t n : cuts) {
        unlink((copy + "-shm").c_str());
        WriteFile(copy, db);
        WriteFile(copy + "-wal", wal.substr(0, n));
        State got;
        std::string msg;
        ASSERT_TRUE(OpenAndRead(copy, SmallParts(), &got, &msg)) << n << ": " << msg;
        int which = -1;
        for (size_t k = 0; k < states.size(); ++k)
            if (got == states[k]) which = static_cast<int>(k);
        ASSERT_GE(which, 0) << "the WAL cut after " << n << " bytes reads as no commit";
        EXPECT_GE(which, last) << n;  // a longer WAL never reads as an older commit
        last = which;
    }
    EXPECT_EQ(last, 3);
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
    // The committed state reads back for an undo.
    std::string v;
    bool found = false, dropped = false;
    ASSERT_TRUE(KeepLookup(ks, "A", 1, &v, &found, &dropped));
    EXPECT_TRUE(found);
    EXPECT_EQ(v, "kept");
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
        struct stat st;
        if (stat((path + "-wal").c_str(), &st) == 0) WriteFile(copy + "-wal", ReadFile(path + "-wal"));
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
    OsTestFail(OSCALL_SysSync, 1, EIO);
    ASSERT_TRUE(Set(ks, "A", "1"));
    ASSERT_TRUE(KeepCommit(ks));
    KeepTestSettle(ks);
    EXPECT_EQ(OsTestFailsLeft(OSCALL_SysSync), 0u);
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
    EXPECT_NE(log.find("SysSync"), std::string::npos) << log;
    OsTestReset();
    KeepClose(ks);
}

// Many turns of overwrites: the checkpoints of the store's thread keep the
// file and its WAL near the size of what is kept.
TEST(KeepStore, TheFileDoesNotGrowWithOverwrites) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    KeepOptions opt;
    opt.sync = kKeepSyncNever;
    opt.checkpointPages = 64;
    char m[kKeepMessageMax];
    KeepStore* ks = KeepOpen(path.c_str(), opt, m, sizeof m);
    ASSERT_NE(ks, nullptr) << m;
    std::string value(10000, 'v');
    uint64_t most = 0;
    for (int turn = 0; turn < 400; ++turn) {
        for (int k = 0; k < 10; ++k) {
            value[0] = static_cast<char>('a' + turn % 26);
            ASSERT_TRUE(Set(ks, "V." + std::to_string(k), value));
        }
        ASSERT_TRUE(KeepCommit(ks));
        KeepTestSettle(ks);
        KeepInfo info;
        KeepInfoGet(ks, &info);
        if (info.bytes > most) most = info.bytes;
    }
    // 40 MB written; 100 KB kept.
    EXPECT_LT(most, 4u << 20) << most;
    KeepClose(ks);
}

// A store damaged in its middle is refused; the recovery copies every
// variable that is still readable and passes its check into a new file.
TEST(KeepStore, RecoveryKeepsWhatIsReadable) {
    ScratchDir dir("keep");
    std::string path = dir / "s.db";
    char m[kKeepMessageMax];
    State want;
    {
        KeepStore* ks = KeepOpen(path.c_str(), KeepOptions(), m, sizeof m);
        ASSERT_NE(ks, nullptr) << m;
        for (int k = 0; k < 400; ++k) {
            std::string n = "R." + std::to_string(k);
            std::string v = std::string(200, static_cast<char>('a' + k % 26)) + std::to_string(k);
            ASSERT_TRUE(Set(ks, n, v));
            want[n] = Entry{v, false};
        }
        ASSERT_TRUE(KeepCommit(ks));
        KeepClose(ks);
    }
    std::string bytes = ReadFile(path);
    size_t pages = bytes.size() / 4096;
    ASSERT_GT(pages, 10u);
    // A page in the middle of the table's leaves, overwritten.
    size_t page = pages / 2;
    for (size_t i = 0; i < 4096; ++i) bytes[page * 4096 + i] = static_cast<char>(0xA5);
    WriteFile(path, bytes);
    State got;
    std::string msg;
    ASSERT_FALSE(OpenAndRead(path, KeepOptions(), &got, &msg));
    EXPECT_NE(msg.find("is damaged at byte"), std::string::npos) << msg;

    std::string fixed = dir / "fixed.db";
    uint64_t kept = 0, lost = 0;
    ASSERT_TRUE(KeepRecover(path.c_str(), fixed.c_str(), &kept, &lost, m, sizeof m)) << m;
    EXPECT_GT(kept, 300u);
    EXPECT_LT(kept, 400u);
    ASSERT_TRUE(OpenAndRead(fixed, KeepOptions(), &got, &msg)) << msg;
    EXPECT_EQ(got.size(), kept);
    for (auto& e : got) EXPECT_TRUE(want.count(e.first) == 1 && want[e.first] == e.second) << e.first;
    // The damaged file is left as it was; an existing target is refused.
    EXPECT_TRUE(ReadFile(path) == bytes);
    EXPECT_FALSE(KeepRecover(path.c_str(), fixed.c_str(), &kept, &lost, m, sizeof m));
    EXPECT_NE(std::strstr(m, "must not exist yet"), nullptr) << m;
}

TEST(KeepStore, CrcIsCastagnoli) {
    // The check value of CRC-32C, and the same in pieces.
    EXPECT_EQ(KeepCrc(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(KeepCrc(KeepCrc(0, "1234", 4), "56789", 5), 0xE3069283u);
    EXPECT_EQ(KeepCrc(0, "", 0), 0u);
}

}  // namespace
