// The profile table in the life of a real process: a fork while another
// thread is inside a profile call, and a thread cancelled inside one. The
// call hook holds that thread inside its call, blocked in read() (a
// cancellation point), until the test lets it go.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "package/frame.h"
#include "profile/profile_table.h"
#include "tests/unit/scratch_dir.h"
#include "tests/unit/test_support.h"

namespace {

// The held call: it writes to entered[1] once inside, then waits to read
// from release[0].
int g_entered[2] = {-1, -1};
int g_release[2] = {-1, -1};

void HoldInCall(int) {
    char c = 1;
    if (write(g_entered[1], &c, 1) != 1) std::abort();
    ssize_t n;
    do n = read(g_release[0], &c, 1);
    while (n < 0 && errno == EINTR);
}

struct HeldCall {
    const char* name;
    char op;           // 'o' open, 'c' close, 'f' flush
    const char* leaf;  // the argument, a file in the test's directory
};

void PrintTo(const HeldCall& row, std::ostream* os) { *os << row.name; }

const HeldCall kHeldCalls[] = {
    {"Open", 'o', "c.ini"},
    {"Close", 'c', "a.ini"},
    {"Flush", 'f', "b.ini"},
};

CallResult Call(char op, const std::string& arg) {
    ExternalFunction* fn = op == 'o' ? ZodErPrfOpen : op == 'c' ? ZodErPrfClose : ZodErPrfFlush;
    return CallFunction(fn, {arg.c_str()});
}

// Descriptors of this process open on path.
int OpenOn(const std::string& path) {
    int count = 0;
    for (const std::string& t : OpenFileTargets()) count += t == path;
    return count;
}

// The slots as name (leaf only) and "+" for a handle or "0" for none, '-'
// when empty; trailing empties left out.
std::string Slots(const std::string& dir) {
    std::string out, pending;
    for (int i = 0; i < kProfileSlots; ++i) {
        PrfSlot s = PrfTestSlot(i);
        std::string cell = "-";
        if (s.pszName != nullptr || s.hini != 0) {
            std::string name = s.pszName ? s.pszName : "(null)";
            if (name.compare(0, dir.size() + 1, dir + "/") == 0) name.erase(0, dir.size() + 1);
            cell = name + (s.hini ? "+" : "0");
        }
        pending += (i ? " " : "") + cell;
        if (cell != "-") {
            out += pending;
            pending.clear();
        }
    }
    return out;
}

class ProfileLifecycle : public ::testing::TestWithParam<HeldCall> {
public:
    void SetUp() override {
        FreshPackage();
        ASSERT_EQ(pipe(g_entered), 0);
        ASSERT_EQ(pipe(g_release), 0);
        ASSERT_EQ(Call('o', A()).value, A());
        ASSERT_EQ(Call('o', B()).value, B());
    }
    void TearDown() override {
        alarm(0);
        PrfTestSetCallHook(nullptr);
        FreshPackage(false);
        for (int* p : {g_entered, g_release}) {
            close(p[0]);
            close(p[1]);
            p[0] = p[1] = -1;
        }
    }
    const std::string& Dir() const { return dir_.path(); }
    std::string A() const { return dir_ / "a.ini"; }
    std::string B() const { return dir_ / "b.ini"; }
    std::string Arg() const { return dir_ / GetParam().leaf; }

    // Starts a thread that makes the row's call, and returns once the call
    // is held inside; the hook is disarmed again for everyone else.
    void StartHeldCall(void* (*body)(void*)) {
        PrfTestSetCallHook(HoldInCall);
        ASSERT_EQ(pthread_create(&thread_, nullptr, body, this), 0);
        char c;
        ASSERT_EQ(read(g_entered[0], &c, 1), 1);
        PrfTestSetCallHook(nullptr);
    }
    void Release() {
        char c = 1;
        ASSERT_EQ(write(g_release[1], &c, 1), 1);
    }

    ScratchDir dir_{"zoder_life"};
    pthread_t thread_{};
};

// Descriptors of this process open on files in dir.
int OpenIn(const std::string& dir) {
    int count = 0;
    for (const std::string& t : OpenFileTargets()) count += t.compare(0, dir.size() + 1, dir + "/") == 0;
    return count;
}

void* MakeCall(void* self) {
    const ProfileLifecycle* t = static_cast<const ProfileLifecycle*>(self);
    CallResult r = Call(t->GetParam().op, t->Arg());
    return new std::string(r.value);
}

void* MakeCallThenTestCancel(void* self) {
    delete static_cast<std::string*>(MakeCall(self));
    pthread_testcancel();  // where a held-off cancel is acted on
    return nullptr;
}

// The child exits with the number of the first check that fails; a hang
// ends it by SIGALRM.
constexpr int kChildSeconds = 30;
std::string g_childDir;

void NothingOpenAtEnd(ULONG) {
    int open = OpenIn(g_childDir);
    if (open != 0) {
        std::fprintf(stderr, "child: %d profile files still open at its end\n", open);
        _exit(20);
    }
    // Ends here: the child's heap still holds what the parent's other
    // threads owned, which no thread of the child refers to, and a leak
    // check at the very end would count it.
    _exit(0);
}

#define CHILD_CHECK(n, cond)                                                 \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "child: check %d failed: %s\n", n, #cond); \
            _exit(n);                                                        \
        }                                                                    \
    } while (0)

// What the child finds, by row: the call in flight has no thread there.
// The open's slot is free again; the close's and the flush's slot is
// name-only, its handle closed, as after a failed reopen.
const char* ChildSlots(char op) {
    return op == 'o' ? "a.ini+ b.ini+" : op == 'c' ? "a.ini0 b.ini+" : "a.ini+ b.ini0";
}

void RunChild(const ProfileLifecycle& t) {
    alarm(kChildSeconds);
    g_childDir = t.Dir();
    const std::string& dir = g_childDir;
    const char op = t.GetParam().op;
    CHILD_CHECK(1, Slots(dir) == ChildSlots(op));
    CHILD_CHECK(2, OpenOn(t.A()) == (op == 'c' ? 0 : 1));
    CHILD_CHECK(3, OpenOn(t.B()) == (op == 'f' ? 0 : 1));
    // Inherited profiles by name: a flush holds each open again.
    Call('f', t.A());
    Call('f', t.B());
    CHILD_CHECK(4, OpenOn(t.A()) == 1 && OpenOn(t.B()) == 1);
    CHILD_CHECK(5, Slots(dir) == "a.ini+ b.ini+");
    // Every other slot takes an open: no busy mark is left.
    int opened = 0;
    for (int k = 0; k < kProfileSlots; ++k) {
        std::string name = dir + "/n" + std::to_string(k) + ".ini";
        opened += Call('o', name).value == name;
    }
    CHILD_CHECK(6, opened == kProfileSlots - 2);
    // A close by name works, and the normal end closes the rest.
    Call('c', t.B());
    CHILD_CHECK(7, OpenOn(t.B()) == 0);
    DosExitList(0xFF01, NothingOpenAtEnd);
    std::exit(0);
}

TEST_P(ProfileLifecycle, ForkWhileInsideACallGivesTheChildAWorkingTable) {
    StartHeldCall(MakeCall);
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunChild(*this);

    Release();
    void* value = nullptr;
    ASSERT_EQ(pthread_join(thread_, &value), 0);
    std::string* result = static_cast<std::string*>(value);
    EXPECT_EQ(*result, GetParam().op == 'o' ? Arg() : "");  // the parent's call went on
    delete result;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_P(ProfileLifecycle, CancelInsideACallLeavesEverySlotUsable) {
    StartHeldCall(MakeCallThenTestCancel);
    ASSERT_EQ(pthread_cancel(thread_), 0);
    Release();
    void* ret = nullptr;
    ASSERT_EQ(pthread_join(thread_, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);

    // A lock left held would hang the calls below: the alarm fails the test.
    alarm(60);
    int withHandle = 0;
    std::string names[kProfileSlots];
    for (int k = 0; k < kProfileSlots; ++k) {
        names[k] = dir_ / ("n" + std::to_string(k) + ".ini");
        Call('o', names[k]);
    }
    for (int i = 0; i < kProfileSlots; ++i) withHandle += PrfTestSlot(i).hini != 0;
    EXPECT_EQ(withHandle, kProfileSlots) << Slots(Dir());
    for (const std::string& n : names) Call('c', n);
    for (const std::string& n : {A(), B(), Arg()}) Call('c', n);
    EXPECT_EQ(Slots(Dir()), "");
    EXPECT_EQ(OpenIn(Dir()), 0);
}

// The process end arriving while a flush reopens its file (after the flush
// looked whether the table was closed): the flush closes what it opened,
// and the slot is left name-only, as the end leaves a busy slot.
std::atomic<bool> g_endedAtOpen{false};
void EndAtOpen(OsTestPoint point, ULONG, ULONG) {
    if (point != OSPOINT_FileOpening) return;
    g_osTestPoint.store(nullptr);
    std::thread end([] { OsTestRunExitList(TC_EXIT); });
    end.join();
    g_endedAtOpen = true;
}

TEST(ProfileEnd, AnEndWhileAFlushReopensClosesTheReopenedFile) {
    FreshPackage();
    ScratchDir dir{"zoder_reopen"};
    const std::string a = dir / "a.ini";
    ASSERT_EQ(Call('o', a).value, a);
    ASSERT_EQ(OpenOn(a), 1);
    g_endedAtOpen = false;
    g_osTestPoint.store(EndAtOpen);
    CallResult r = Call('f', a);
    g_osTestPoint.store(nullptr);
    EXPECT_TRUE(g_endedAtOpen.load()) << "the flush opened nothing";
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(Slots(dir.path()), "a.ini0");
    EXPECT_EQ(OpenOn(a), 0);
    // No later call opens it again.
    EXPECT_EQ(Call('f', a).value, "");
    EXPECT_EQ(OpenOn(a), 0);
    FreshPackage(false);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProfileLifecycle, ::testing::ValuesIn(kHeldCalls),
                         [](const ::testing::TestParamInfo<HeldCall>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
