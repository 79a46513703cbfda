// Talks to a session's server below the package: a request cut off by the
// client's death, malformed frames and regions, a server killed under a
// request, and a peer the server must refuse.
//
//   session_probe half SOCKET       dies (SIGKILL) half-way through a set of HALF
//   session_probe halfregion SOCKET dies with a set of HALFR written in its
//                                   region but not yet published
//   session_probe bad SOCKET        malformed frames, each on its own connection;
//                                   shell requests against their kinds' rules
//                                   refused on one connection that serves on
//   session_probe region SOCKET     a raw client's calls through a region, then
//                                   malformed regions and region requests
//   session_probe orphan SOCKET PID publishes a request in its region, kills the
//                                   server PID, and prints how the wait ended
//   session_probe stall SOCKET      a connection that does not read a long answer
//                                   holds up nobody else's calls
//   session_probe peer SOCKET       "refused" or "answered" for a valid fetch
//   session_probe abandon SOCKET set|stop
//                                   a set of ABANDS, or a stop, over the socket
//                                   on a connection closed before the (stopped)
//                                   server took it
//   session_probe samewrite SOCKET  a set in the same write as a long fetch is
//                                   not executed
//   session_probe result256         the package's fetch of 255- and 256-byte
//                                   values through the session (ZODER_SESSION)
//                                   writes nothing past the 256-byte buffer
//   session_probe linger SOCKET     a passed socket whose close blocks (lingering
//                                   on unsent data) holds up no other call
//   session_probe budget SOCKET PID [rss]
//                                   connections that fetch a long value and never
//                                   read: beyond the budget they are closed (with
//                                   rss: and the server PID grows by the budget
//                                   at most)
//   session_probe idle SOCKET N     the cost of a call through a region beside N
//                                   idle connections that hold regions (a
//                                   measurement, not a test)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/frame.h"
#include "package/result_string.h"
#include "session/transport/fd_passing.h"
#include "session/transport/region.h"
#include "session/transport/turns.h"
#include "session/transport/waits.h"
#include "session/client/client.h"
#include "session/wire/protocol.h"

namespace {

int Connect(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return -1;
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool SendBytes(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string Header(unsigned char type, uint32_t payload) {
    unsigned char h[kFrameHeaderSize];
    FrameHeaderPut(h, type, payload);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
}

// A well-formed request: the head, then each present argument in a frame
// of its own on the socket, or (framed false) the arguments' bytes back to
// back, as a region holds them.
std::string Request(unsigned kind, const std::vector<const char*>& args, bool framed = true) {
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        MAKERXSTRING(argv[i], const_cast<char*>(args[i]), args[i] ? std::strlen(args[i]) : 0);
    unsigned char head[kMaxRequestHeadSize];
    size_t n = RequestHeadPut(head, kind, argv.size(), argv.data());
    std::string out(reinterpret_cast<char*>(head), n);
    for (const RXSTRING& a : argv) {
        if (a.strptr == nullptr || a.strlength == 0) continue;
        if (framed) out += Header(kFrameData, static_cast<uint32_t>(a.strlength));
        out.append(a.strptr, a.strlength);
    }
    return out;
}

std::string RegionRequest(unsigned kind, const std::vector<const char*>& args) {
    return Request(kind, args, false);
}

// A request over the socket runs on the client's go, once the server has
// said it holds it: true when said and let go.
bool Go(int fd) {
    unsigned char h[kFrameHeaderSize];
    unsigned char type = 0;
    uint32_t payload = 0;
    if (recv(fd, h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h) || !FrameHeaderGet(h, &type, &payload) ||
        type != kFrameHeld || payload != 0)
        return false;
    return SendBytes(fd, Header(kFrameGo, 0));
}

// The answer's text, "<closed>" when the server closed without one, or
// "<timeout>" when it stayed silent (never a pass). A request not yet let
// go is let go first (unless letGo is false: its go is already sent).
constexpr uint64_t kMaxAnswerBytes = 64ull << 20;
std::string Answer(int fd, bool letGo = true) {
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    size_t have = 0;
    while (have < sizeof head) {
        if (have == kFrameHeaderSize && head[0] == kFrameHeld) {
            if (letGo && !SendBytes(fd, Header(kFrameGo, 0))) return "<closed>";
            have = 0;
        }
        size_t want = have < kFrameHeaderSize ? kFrameHeaderSize - have : sizeof head - have;
        ssize_t n = recv(fd, head + have, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return "<closed>";
        if (n < 0) return "<timeout>";
        have += static_cast<size_t>(n);
    }
    uint64_t length = GetU64(head + kFrameHeaderSize + 4);
    // No answer of these tests is longer: a larger claim fails at once.
    if (length > kMaxAnswerBytes) return "<too long: " + std::to_string(length) + ">";
    std::string text;
    while (text.size() < length) {
        unsigned char h[kFrameHeaderSize];
        if (recv(fd, h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h)) return "<cut>";
        uint32_t cb = GetU32(h + 4);
        if (cb == 0 || cb > kMaxFramePayload || cb > length - text.size()) return "<bad frame>";
        std::string chunk(cb, '\0');
        if (recv(fd, &chunk[0], chunk.size(), MSG_WAITALL) != static_cast<ssize_t>(chunk.size()))
            return "<cut>";
        text += chunk;
    }
    return "rc " + std::to_string(GetU32(head + kFrameHeaderSize)) + " [" + text + "]";
}

int Half(const char* path) {
    int fd = Connect(path);
    if (fd < 0) return 1;
    // Announces two frames and a bit; sends one whole frame and part of the next.
    RXSTRING argv[2];
    std::string value(kMaxFramePayload, 'h');
    MAKERXSTRING(argv[0], const_cast<char*>("HALF"), 4);
    MAKERXSTRING(argv[1], &value[0], 2 * kMaxFramePayload + 100);
    unsigned char head[kMaxRequestHeadSize];
    size_t n = RequestHeadPut(head, kRequestValue, 2, argv);
    std::string out(reinterpret_cast<char*>(head), n);
    out += Header(kFrameData, 4) + "HALF" + Header(kFrameData, kMaxFramePayload) + value +
           Header(kFrameData, kMaxFramePayload) + value.substr(0, 100000);
    SendBytes(fd, out);
    kill(getpid(), SIGKILL);
    return 1;
}

struct BadCase {
    const char* label;
    std::string bytes;
};

int Bad(const char* path) {
    std::string setOk = Request(kRequestValue, {"BAD", "x"});
    std::string noData = setOk.substr(0, setOk.size() - 1);  // value frame one byte short
    std::string head3 = Request(kRequestValue, {"BAD", "x"});
    head3[kFrameHeaderSize + 1] = 3;  // argc 3 with room for two
    std::string kind9 = setOk;
    kind9[kFrameHeaderSize] = 9;
    std::string reserved = setOk;
    reserved[1] = 1;
    std::string flag2 = setOk;
    flag2[kFrameHeaderSize + 2] = 2;
    std::string omittedLong = Request(kRequestValue, {nullptr, "x"});
    PutU64(reinterpret_cast<unsigned char*>(&omittedLong[kFrameHeaderSize + 3]), 5);
    // The name's frame claims more than the head announced.
    std::string extra = Request(kRequestValue, {"BAD"});
    extra = extra.substr(0, extra.size() - 3 - kFrameHeaderSize) + Header(kFrameData, 4) + "BADx";
    std::string bigClaim = Header(kFrameData, kMaxFramePayload + 1);
    std::string hugeArg = setOk;
    PutU64(reinterpret_cast<unsigned char*>(&hugeArg[kFrameHeaderSize + 2 + 1]), kMaxArgLength);
    std::string emptyData = Request(kRequestValue, {"BAD", "x"});
    emptyData = emptyData.substr(0, emptyData.size() - 1 - kFrameHeaderSize) + Header(kFrameData, 0);
    std::string control = Header(kFrameControl, 1) + std::string(1, '\x07');
    // A value of two frames' bound announced; its first frame claims one
    // byte more than a frame may.
    std::string longArg = Request(kRequestValue, {"BAD"});
    {
        RXSTRING a[2];
        MAKERXSTRING(a[0], const_cast<char*>("BAD"), 3);
        MAKERXSTRING(a[1], const_cast<char*>("x"), 2 * kMaxFramePayload);
        unsigned char head[kMaxRequestHeadSize];
        longArg.assign(reinterpret_cast<char*>(head), RequestHeadPut(head, kRequestValue, 2, a));
        longArg += Header(kFrameData, 3) + "BAD" + Header(kFrameData, kMaxFramePayload + 1) + "x";
    }
    std::vector<BadCase> cases = {
        {"unknown frame type", Header('Z', 0)},
        {"answer frame from a client", Header(kFrameAnswer, 12) + std::string(12, '\0')},
        {"reserved byte set", reserved},
        {"frame claims past the bound", bigClaim},
        {"data with no request", Header(kFrameData, 3) + "abc"},
        {"argc 3", head3},
        {"unknown kind", kind9},
        {"present flag 2", flag2},
        {"omitted argument with a length", omittedLong},
        {"argument of 2^48 bytes", hugeArg},
        {"more data than announced", extra},
        {"empty data frame", emptyData},
        {"data frame over the bound inside a longer argument", longArg},
        {"unknown control", control},
        {"head frame of length 0", Header(kFrameRequest, 0)},
        {"truncated, then closed", noData},
    };
    int failures = 0;
    int good = Connect(path);
    if (good < 0) return 1;
    for (const BadCase& c : cases) {
        int fd = Connect(path);
        if (fd < 0) return 1;
        SendBytes(fd, c.bytes);
        std::string got;
        if (std::strcmp(c.label, "truncated, then closed") == 0) {
            close(fd);
            got = "<closed>";
        } else {
            got = Answer(fd);
            close(fd);
        }
        // The other connection still serves, and nothing bad was executed.
        SendBytes(good, Request(kRequestValue, {"BAD"}));
        std::string check = Answer(good);
        // A server that stays silent fails the case as one that answers.
        if (got != "<closed>" || check != "rc 0 [BAD]") {
            std::printf("FAIL %s: answered %s; then BAD is %s\n", c.label, got.c_str(), check.c_str());
            ++failures;
        }
    }
    // A shell request of the right form whose arguments break its kind's
    // rules: refused, never executed, and its connection serves on.
    std::vector<BadCase> refused = {
        {"a var request with an empty name", Request(kRequestVar, {"", "x"})},
        {"a var request with its name omitted", Request(kRequestVar, {nullptr})},
        {"a set with its value omitted", Request(kRequestVar, {"BAD", nullptr})},
        {"a walk without its mode", Request(kRequestWalk, {nullptr})},
        {"a walk with a mode of two bytes", Request(kRequestWalk, {nullptr, "VV"})},
        {"a load of no bytes", Request(kRequestLoad, {""})},
    };
    for (const BadCase& c : refused) {
        SendBytes(good, c.bytes);
        std::string got = Answer(good);
        SendBytes(good, Request(kRequestValue, {"BAD"}));
        std::string check = Answer(good);
        if (got != "rc 40 []" || check != "rc 0 [BAD]") {
            std::printf("FAIL %s: answered %s; then BAD is %s\n", c.label, got.c_str(), check.c_str());
            ++failures;
        }
    }
    // Each let go at once, in the same write (held frames then come first).
    SendBytes(good, Request(kRequestValue, {"GOOD", "1"}) + Header(kFrameGo, 0) + Request(kRequestValue, {"GOOD"}) +
                        Header(kFrameGo, 0));
    std::string first = Answer(good, false), second = Answer(good, false);
    if (first != "rc 0 [ERROR:]" || second != "rc 0 [1]") {
        std::printf("FAIL two requests in one write: %s, %s\n", first.c_str(), second.c_str());
        ++failures;
    }
    if (failures == 0) std::printf("bad frames: all passed\n");
    return failures == 0 ? 0 : 1;
}

// A region frame with the given descriptors attached (none: an empty list).
bool SendRegion(int fd, const std::vector<int>& fds, uint64_t size, uint32_t payload = kRegionPayload) {
    std::string frame = Header(kFrameRegion, payload);
    unsigned char sz[8];
    PutU64(sz, size);
    frame.append(reinterpret_cast<char*>(sz), payload < 8 ? payload : 8);
    iovec iov{&frame[0], frame.size()};
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Shared memory of size bytes, sealed as the package seals it or not.
int Memory(uint64_t size, bool sealed) {
    int m = memfd_create("probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m < 0 || ftruncate(m, static_cast<off_t>(size)) != 0) return -1;
    if (sealed && fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return -1;
    return m;
}

// A connection with a region of the package's own making, offered.
struct RegionClient {
    int fd = -1;
    Region ch{nullptr, 0};
    uint32_t seq = 0;
    bool Open(const char* path) {
        fd = Connect(path);
        int m;
        if (fd < 0 || !RegionCreate(kRegionFirstData, &ch, &m)) return false;
        bool ok = RegionOffer(fd, m, ch.size) == 0;
        close(m);
        return ok;
    }
    // Writes bytes as the request and publishes it.
    void Publish(const std::string& bytes) {
        std::memcpy(RegionData(ch), bytes.data(), bytes.size());
        seq = RegionNextSeq(seq);
        if (RegionStoreThenLoad(RegionCtl(ch)->reqSeq, seq, RegionCtl(ch)->serverSleeping) != 0) RegionWakeServer(fd);
    }
    // The answer as Answer() gives it, or "<closed>".
    std::string Await() {
        RegionSpin spin;
        RegionControl* ctl = RegionCtl(ch);
        RegionWait w = RegionAwaitAnswer(fd, ctl, seq, &spin);
        if (w == kRegionGone) return "<closed>";
        if (w == kRegionTimeout) return "<timeout>";
        if (w != kRegionAnswered) return "<broken>";
        if (ctl->answerWhere != kAnswerInRegion) return "<in socket>";
        return "rc " + std::to_string(ctl->answerRc) + " [" +
               std::string(reinterpret_cast<char*>(RegionData(ch)), ctl->answerLength) + "]";
    }
    void Close() {
        RegionRelease(&ch);
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// What a connection gets back once the server has read what was sent: its
// end, or some answer.
std::string Outcome(int fd) {
    unsigned char b[64];
    ssize_t n = recv(fd, b, sizeof b, 0);
    // Closed with bytes of ours unread, the end shows as a reset.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return "<closed>";
    return n < 0 ? "<timeout>" : "<answered>";
}

int RegionCases(const char* path) {
    int failures = 0;
    auto check = [&](const char* label, const std::string& got, const std::string& want) {
        if (got != want) {
            std::printf("FAIL %s: %.80s, expected %.80s\n", label, got.c_str(), want.c_str());
            ++failures;
        }
    };
    // A raw client's calls through its region: a first set, a fetch, a drop.
    RegionClient rc;
    if (!rc.Open(path)) return std::printf("FAIL no region client\n"), 1;
    rc.Publish(RegionRequest(kRequestValue, {"RGOOD", "1"}));
    check("set through a region", rc.Await(), "rc 0 [ERROR:]");
    rc.Publish(RegionRequest(kRequestValue, {"RGOOD"}));
    check("fetch through a region", rc.Await(), "rc 0 [1]");
    rc.Publish(RegionRequest(kRequestDrop, {"RGOOD"}));
    check("drop through a region", rc.Await(), "rc 0 []");
    rc.Publish(RegionRequest(kRequestValue, {""}));
    check("a wrong call through a region", rc.Await(), "rc 40 []");
    // The package's region cannot be cut under the server.
    int m;
    Region own;
    if (!RegionCreate(kRegionFirstData, &own, &m)) return 1;
    if (ftruncate(m, 4096) == 0) {
        std::printf("FAIL a region could be shrunk\n");
        ++failures;
    }
    RegionRelease(&own);
    close(m);

    const uint64_t least = kRegionDataOffset + kRegionFirstData;
    struct Case {
        const char* label;
        std::vector<int> fds;
        uint64_t size;
        uint32_t payload;
    };
    int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    std::vector<Case> regions = {
        {"region frame without a descriptor", {}, least, kRegionPayload},
        {"memory not sealed", {Memory(least, false)}, least, kRegionPayload},
        {"size other than announced", {Memory(least, true)}, least + 4096, kRegionPayload},
        {"region below the least", {Memory(kRegionDataOffset + 4096, true)}, kRegionDataOffset + 4096, kRegionPayload},
        {"region above the most", {Memory(least + 2 * kRegionMaxData, true)}, least + 2 * kRegionMaxData, kRegionPayload},
        {"a file, not shared memory", {exe}, least, kRegionPayload},
        {"two descriptors", {Memory(least, true), Memory(least, true)}, least, kRegionPayload},
        {"region frame of 4 bytes", {Memory(least, true)}, least, 4},
    };
    int good = Connect(path);
    if (good < 0) return 1;
    auto nothingRan = [&](const char* label) {
        SendBytes(good, Request(kRequestValue, {"BAD"}));
        check(label, Answer(good), "rc 0 [BAD]");
    };
    for (Case& c : regions) {
        int fd = Connect(path);
        if (fd < 0) return 1;
        SendRegion(fd, c.fds, c.size, c.payload);
        for (int f : c.fds) close(f);
        // A request in the socket after it must not run either.
        SendBytes(fd, Request(kRequestValue, {"BAD", "x"}));
        check(c.label, Outcome(fd), "<closed>");
        close(fd);
        nothingRan(c.label);
    }
    {
        int fd = Connect(path);
        SendBytes(fd, Header(kFrameWake, 1) + "x" + Request(kRequestValue, {"BAD", "x"}));
        check("wake frame with a payload", Outcome(fd), "<closed>");
        close(fd);
        nothingRan("wake frame with a payload");
    }
    // Requests in a region the server took: each malformed, each closes
    // its connection unexecuted.
    std::string kind9 = RegionRequest(kRequestValue, {"BAD", "x"});
    kind9[kFrameHeaderSize] = 9;
    std::string tooLong = RegionRequest(kRequestValue, {"BAD", "x"});
    PutU64(reinterpret_cast<unsigned char*>(&tooLong[kFrameHeaderSize + 2 + kArgFieldSize + 1]),
           kRegionFirstData);
    std::string dataType = RegionRequest(kRequestValue, {"BAD", "x"});
    dataType[0] = kFrameData;
    std::string noArgs = Header(kFrameRequest, 2) + std::string(1, '\x01') + std::string(1, '\0');
    // A set whose value ends one byte past the data area (its bytes there
    // all written): the last byte would be read from beyond it.
    std::string fill = RegionRequest(kRequestValue, {"BAD", "x"});
    uint64_t fits = kRegionFirstData - (fill.size() - 1);
    PutU64(reinterpret_cast<unsigned char*>(&fill[kFrameHeaderSize + 2 + kArgFieldSize + 1]), fits + 1);
    fill.resize(kRegionFirstData, 'p');
    std::vector<std::pair<const char*, std::string>> requests = {
        {"region request of unknown kind", kind9},
        {"region request longer than the area", tooLong},
        {"region request ending one byte past the area", fill},
        {"region request that is a data frame", dataType},
        {"region request without arguments", noArgs},
        {"region request of zeros", std::string(64, '\0')},
    };
    for (auto& r : requests) {
        RegionClient bad;
        if (!bad.Open(path)) return 1;
        bad.Publish(r.second);
        check(r.first, bad.Await(), "<closed>");
        bad.Close();
        nothingRan(r.first);
    }
    {
        // One that ends exactly at the area's end is executed, its value whole.
        RegionClient edge;
        if (!edge.Open(path)) return 1;
        std::string exact = RegionRequest(kRequestValue, {"REDGE", "x"});
        uint64_t n = kRegionFirstData - (exact.size() - 1);
        PutU64(reinterpret_cast<unsigned char*>(&exact[kFrameHeaderSize + 2 + kArgFieldSize + 1]), n);
        exact.resize(kRegionFirstData, 'e');
        edge.Publish(exact);
        check("region request filling the area", edge.Await(), "rc 0 [ERROR:]");
        edge.Publish(RegionRequest(kRequestValue, {"REDGE"}));
        std::string want = "rc 0 [x" + std::string(static_cast<size_t>(n - 1), 'e') + "]";
        std::string got = edge.Await();
        if (got != want) check("the value filling the area", got.substr(0, 40), want.substr(0, 40));
        edge.Close();
    }
    rc.Close();
    close(good);
    if (exe >= 0) close(exe);
    if (failures == 0) std::printf("regions: all passed\n");
    return failures == 0 ? 0 : 1;
}

int HalfRegion(const char* path) {
    RegionClient c;
    if (!c.Open(path)) return 1;
    std::string req = RegionRequest(kRequestValue, {"HALFR", "x"});
    std::memcpy(RegionData(c.ch), req.data(), req.size());  // written, never published
    kill(getpid(), SIGKILL);
    return 1;
}

// Sends SIGSTOP and waits until the process is stopped (state T in its
// stat line): the signal is delivered in its own time.
bool StopProcess(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 20000; ++i) {
        FILE* f = std::fopen(stat.c_str(), "r");
        if (f == nullptr) return false;
        char line[512];
        bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        const char* end = got ? std::strrchr(line, ')') : nullptr;
        if (end != nullptr && end[1] == ' ' && (end[2] == 'T' || end[2] == 't')) return true;
        usleep(1000);
    }
    std::printf("FAIL process %ld never stopped\n", static_cast<long>(pid));
    return false;
}

int Orphan(const char* path, pid_t server) {
    RegionClient c;
    if (!c.Open(path)) return 1;
    if (!StopProcess(server)) return 1;
    c.Publish(RegionRequest(kRequestValue, {"ORPHAN", "x"}));
    kill(server, SIGKILL);
    std::string got = c.Await();
    std::printf("%s\n", got == "<closed>" ? "gone" : got.c_str());
    return 0;
}

// One connection asks for a value far longer than the socket holds and
// reads none of it; another's calls are answered meanwhile. Then the first
// reads its answer, whole.
int Stall(const char* path) {
    int slow = Connect(path), other = Connect(path);
    if (slow < 0 || other < 0) return 1;
    std::string value(16 * 1024 * 1024, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 23);
    // The set, its value in frames of the bound.
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>("STALL"), 5);
    MAKERXSTRING(argv[1], &value[0], value.size());
    unsigned char head[kMaxRequestHeadSize];
    std::string out(reinterpret_cast<char*>(head), RequestHeadPut(head, kRequestValue, 2, argv));
    out += Header(kFrameData, 5) + "STALL";
    for (size_t at = 0; at < value.size(); at += kMaxFramePayload)
        out += Header(kFrameData, kMaxFramePayload) + value.substr(at, kMaxFramePayload);
    int failures = 0;
    auto check = [&failures](bool ok, const char* what, const std::string& got) {
        if (ok) return;
        std::printf("FAIL stall: %s [%.60s]\n", what, got.c_str());
        ++failures;
    };
    check(SendBytes(slow, out), "the long set is sent", "");
    std::string a = Answer(slow);
    check(a == "rc 0 [ERROR:]", "the long set (a new variable)", a);
    check(SendBytes(slow, Request(kRequestValue, {"STALL"})) && Go(slow), "the long fetch is sent", "");
    for (int i = 0; i < 50; ++i) {
        std::string n = std::to_string(i);
        SendBytes(other, Request(kRequestValue, {"OTHER", n.c_str()}));
        std::string set = Answer(other);
        SendBytes(other, Request(kRequestValue, {"OTHER"}));
        std::string got = Answer(other);
        check(set == "rc 0 []" || (i == 0 && set == "rc 0 [ERROR:]"), "another connection's set", set);
        check(got == "rc 0 [" + n + "]", "another connection's fetch", got);
        if (failures != 0) break;
    }
    std::string whole = Answer(slow);
    check(whole == "rc 0 [" + value + "]", "the long fetch, read late", whole.substr(0, 60));
    if (failures == 0) std::printf("stall: all passed\n");
    return failures == 0 ? 0 : 1;
}

// Over the socket, on a connection that is closed at once (as a client
// closes it on giving up): a set of ABANDS, or a stop. The server is
// stopped; the shell resumes it and checks that it did not run.
int Abandon(const char* path, const std::string& what) {
    int fd = Connect(path);
    if (fd < 0) return 1;
    bool sent = SendBytes(fd, what == "set" ? Request(kRequestValue, {"ABANDS", "late"})
                                            : Header(kFrameControl, 1) + std::string(1, static_cast<char>(kControlStop)));
    close(fd);
    std::printf("%s\n", sent ? "sent" : "FAIL not sent");
    return sent ? 0 : 1;
}

// A value far longer than the socket holds, then in one write its fetch and
// a set of SAMEW: the set arrives before the fetch is let go (or while its
// answer is still going out), a fault that closes the connection with the
// set not executed.
int SameWrite(const char* path) {
    int fd = Connect(path), other = Connect(path);
    if (fd < 0 || other < 0) return 1;
    std::string value(8 * 1024 * 1024, 'v');
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>("SAMEL"), 5);
    MAKERXSTRING(argv[1], &value[0], value.size());
    unsigned char head[kMaxRequestHeadSize];
    std::string out(reinterpret_cast<char*>(head), RequestHeadPut(head, kRequestValue, 2, argv));
    out += Header(kFrameData, 5) + "SAMEL";
    for (size_t at = 0; at < value.size(); at += kMaxFramePayload)
        out += Header(kFrameData, kMaxFramePayload) + value.substr(at, kMaxFramePayload);
    int failures = 0;
    if (!SendBytes(other, out) || Answer(other) != "rc 0 [ERROR:]") {
        std::printf("FAIL same write: the long set\n");
        return 1;
    }
    if (!SendBytes(fd, Request(kRequestValue, {"SAMEL"}) + Request(kRequestValue, {"SAMEW", "x"}))) {
        std::printf("FAIL same write: not sent\n");
        return 1;
    }
    // Nothing read before the connection has ended (a hang-up shows with
    // bytes unread), so the answer cannot have gone out before the set
    // arrived; a server that keeps it open leaves the wait to its limit.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 20000) != 1 || (p.revents & (POLLRDHUP | POLLHUP)) == 0) {
        std::printf("FAIL same write: the connection stays open\n");
        ++failures;
    }
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    std::string end;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            got += static_cast<uint64_t>(n);
            if (got > 2 * value.size()) {  // more than any answer to it: a runaway
                end = "runaway";
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        end = n == 0 || errno == ECONNRESET ? "closed" : "timeout";
        break;
    }
    if (end != "closed" || got >= value.size()) {
        std::printf("FAIL same write: %s after %llu bytes\n", end.c_str(), static_cast<unsigned long long>(got));
        ++failures;
    }
    SendBytes(other, Request(kRequestValue, {"SAMEW"}));
    std::string check = Answer(other);
    if (check != "rc 0 [SAMEW]") {
        std::printf("FAIL same write: the set ran, SAMEW is %s\n", check.c_str());
        ++failures;
    }
    if (failures == 0) std::printf("same write: all passed\n");
    return failures == 0 ? 0 : 1;
}

// The package's own calls, in the session ZODER_SESSION names: a 255- and
// a 256-byte value fetched into the interpreter's 256-byte buffer, with
// guard bytes after it.
int Result256() {
    if (ModuleEntry(0, 0) != 1 || !SessionSelected()) return std::printf("FAIL no session chosen\n"), 1;
    int failures = 0;
    for (size_t len : {size_t{255}, size_t{256}, size_t{257}}) {
        std::string name = "R" + std::to_string(len);
        std::string value(len, '\0');
        for (size_t i = 0; i < len; ++i) value[i] = static_cast<char>('a' + i % 26);
        unsigned char buffer[kResultBufferSize + 64];
        RXSTRING argv[2];
        MAKERXSTRING(argv[0], &name[0], name.size());
        MAKERXSTRING(argv[1], &value[0], value.size());
        RXSTRING result;
        MAKERXSTRING(result, reinterpret_cast<char*>(buffer), kResultBufferSize);
        SessionCall(kSessionValue, 2, argv, &result);
        if (result.strptr != reinterpret_cast<char*>(buffer)) RexxFreeMemory(result.strptr);
        std::memset(buffer, 0x5A, sizeof buffer);
        MAKERXSTRING(result, reinterpret_cast<char*>(buffer), kResultBufferSize);
        APIRET rc = SessionCall(kSessionValue, 1, argv, &result);
        std::string got = rc == 0 && result.strptr != nullptr ? std::string(result.strptr, result.strlength) : "<40>";
        bool guard = true;
        for (size_t i = kResultBufferSize; i < sizeof buffer; ++i) guard = guard && buffer[i] == 0x5A;
        if (got != value || !guard) {
            std::printf("FAIL %zu-byte value: %s%s\n", len, got == value ? "fetched whole" : "fetched wrong",
                        guard ? "" : ", written past the buffer");
            ++failures;
        }
        if (result.strptr != reinterpret_cast<char*>(buffer) && result.strptr != nullptr) RexxFreeMemory(result.strptr);
    }
    if (failures == 0) std::printf("result buffer: all passed\n");
    return failures == 0 ? 0 : 1;
}

// A loopback TCP connection whose sending end, once closed, lingers for a
// minute on data the other end never reads: that end's descriptor (kept
// open by the caller) in *reader, the lingering one returned.
int LingeringSocket(int* reader) {
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(lst, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    *reader = accept(lst, nullptr, nullptr);
    close(lst);
    if (*reader < 0) return -1;
    std::vector<char> junk(64 * 1024, 'j');
    while (send(c, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    linger lg{1, 60};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    return c;
}

// The socket is passed as a region and its connection closed; the server's
// last reference is then the one whose close waits out the linger.
int Linger(const char* path) {
    int reader = -1;
    int lingering = LingeringSocket(&reader);
    if (lingering < 0) return std::printf("FAIL no lingering socket: %s\n", std::strerror(errno)), 1;
    int good = Connect(path), passer = Connect(path);
    if (good < 0 || passer < 0) return 1;
    int failures = 0;
    SendRegion(passer, {lingering}, kRegionDataOffset + kRegionFirstData);
    close(lingering);
    std::string end = Outcome(passer);
    if (end != "<closed>") {
        std::printf("FAIL linger: the passed socket's connection %s\n", end.c_str());
        ++failures;
    }
    close(passer);
    // Well within the linger: a server closing it on its own thread
    // answers only after it.
    for (int i = 0; i < 3 && failures == 0; ++i) {
        SendBytes(good, Request(kRequestValue, {"LINGER"}));
        std::string got = Answer(good);
        if (got != "rc 0 [LINGER]") {
            std::printf("FAIL linger: a call after the passed socket: %s\n", got.c_str());
            ++failures;
        }
    }
    close(reader);
    close(good);
    if (failures == 0) std::printf("linger: all passed\n");
    return failures == 0 ? 0 : 1;
}

long ResidentKiB(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// The server's budget for answers waiting on slow readers, beyond the
// first (session/server/server.cpp).
constexpr uint64_t kBudget = uint64_t{256} << 20;
constexpr size_t kLong = 32u << 20;

// Whether the server has dealt with a fetch on fd: some of its answer has
// arrived, or the connection has ended. The server decides on keeping it
// while it sends, before it reads another connection's request: after a
// round trip on sync, *closed tells which.
bool Dealt(int fd, int sync, bool* closed) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    SendBytes(sync, Request(kRequestValue, {"BUDGETX"}));
    if (Answer(sync) != "rc 0 [BUDGETX]") return false;
    p.revents = 0;
    p.events = POLLRDHUP;
    if (poll(&p, 1, 0) < 0) return false;
    *closed = (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    return true;
}

// Reads a whole answer of the long value, or until the connection ends.
bool ReadWhole(int fd, const std::string& value) {
    return Answer(fd) == "rc 0 [" + value + "]";
}

int Budget(const char* path, pid_t server, bool rss) {
    std::string value(kLong, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 19);
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>("BUDGET"), 6);
    MAKERXSTRING(argv[1], &value[0], value.size());
    unsigned char head[kMaxRequestHeadSize];
    std::string set(reinterpret_cast<char*>(head), RequestHeadPut(head, kRequestValue, 2, argv));
    set += Header(kFrameData, 6) + "BUDGET";
    for (size_t at = 0; at < value.size(); at += kMaxFramePayload)
        set += Header(kFrameData, kMaxFramePayload) + value.substr(at, kMaxFramePayload);
    int first = Connect(path);
    if (first < 0 || !SendBytes(first, set) || Answer(first) != "rc 0 [ERROR:]")
        return std::printf("FAIL budget: the long set\n"), 1;
    long before = ResidentKiB(server);
    int failures = 0;
    const size_t kept = static_cast<size_t>(kBudget / kLong);
    for (int round = 0; round < 2; ++round) {
        // Twice as many slow readers as the budget holds, then (the first
        // round's answers read) as many as it holds: none is closed.
        size_t count = round == 0 ? 2 * kept : kept;
        std::vector<int> fds;
        std::vector<bool> closed(count);
        for (size_t i = 0; i < count; ++i) {
            int fd = Connect(path);
            if (fd < 0) return 1;
            if (!SendBytes(fd, Request(kRequestValue, {"BUDGET"})) || !Go(fd)) {
                std::printf("FAIL budget: fetch %zu not held\n", i);
                return 1;
            }
            fds.push_back(fd);
            bool c = false;
            if (!Dealt(fd, first, &c)) {
                std::printf("FAIL budget: fetch %zu neither answered nor closed\n", i);
                return 1;
            }
            closed[i] = c;
        }
        size_t held = 0;
        for (bool c : closed) held += c ? 0 : 1;
        long grown = (ResidentKiB(server) - before) / 1024;
        if (!rss) grown = 0;
        if (round == 0 && (held == count || held > kept + 1 || grown > static_cast<long>((kBudget + 3 * kLong) >> 20))) {
            std::printf("FAIL budget: %zu of %zu slow readers held, the server grew by %ld MiB\n", held, count, grown);
            ++failures;
        }
        if (round == 1 && held != count) {
            std::printf("FAIL budget: after the answers were read, %zu of %zu held\n", held, count);
            ++failures;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!closed[i] && !ReadWhole(fds[i], value)) {
                std::printf("FAIL budget: slow reader %zu did not get the whole value\n", i);
                ++failures;
            }
            close(fds[i]);
        }
    }
    close(first);
    if (failures == 0) std::printf("budget: all passed\n");
    return failures == 0 ? 0 : 1;
}

int Peer(const char* path) {
    int fd = Connect(path);
    if (fd < 0) return 1;
    SendBytes(fd, Request(kRequestValue, {"X"}));
    std::printf("%s\n", Answer(fd) == "<closed>" ? "refused" : "answered");
    return 0;
}

double Seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int Idle(const char* path, int count) {
    std::vector<RegionClient> idle(static_cast<size_t>(count));
    for (RegionClient& c : idle) {
        if (!c.Open(path)) return std::printf("FAIL idle connection\n"), 1;
        c.Publish(RegionRequest(kRequestValue, {"IDLE"}));
        if (c.Await() != "rc 0 [IDLE]") return std::printf("FAIL idle call\n"), 1;
    }
    RegionClient a;
    if (!a.Open(path)) return 1;
    std::string set = RegionRequest(kRequestValue, {"BUSY", "1"}), get = RegionRequest(kRequestValue, {"BUSY"});
    std::vector<double> rounds;
    for (int r = 0; r < 21; ++r) {
        double t0 = Seconds();
        for (int i = 0; i < 1000; ++i) {
            a.Publish(set);
            a.Await();
            a.Publish(get);
            a.Await();
        }
        rounds.push_back((Seconds() - t0) / 2000 * 1e6);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("idle %d: %.2f us per call (median of 21 rounds of 2000)\n", count, rounds[rounds.size() / 2]);
    // Each idle connection, long since retired by the server, is answered
    // again (its request comes with a wake frame).
    int failures = 0;
    for (RegionClient& c : idle) {
        c.Publish(RegionRequest(kRequestValue, {"BUSY"}));
        std::string got = c.Await();
        if (got != "rc 0 [1]") {
            std::printf("FAIL idle connection after the others' calls: %s\n", got.c_str());
            ++failures;
            break;
        }
    }
    if (failures == 0) std::printf("idle connections: all answered\n");
    for (RegionClient& c : idle) c.Close();
    a.Close();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "orphan") == 0) return Orphan(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "idle") == 0) return Idle(argv[2], std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "result256") == 0) return Result256();
    if (argc == 4 && std::strcmp(argv[1], "abandon") == 0) return Abandon(argv[2], argv[3]);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "budget") == 0)
        return Budget(argv[2], std::atoi(argv[3]), argc == 5 && std::strcmp(argv[4], "rss") == 0);
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "samewrite") == 0) return SameWrite(argv[2]);
    if (std::strcmp(argv[1], "linger") == 0) return Linger(argv[2]);
    std::string mode = argv[1];
    if (mode == "half") return Half(argv[2]);
    if (mode == "bad") return Bad(argv[2]);
    if (mode == "peer") return Peer(argv[2]);
    if (mode == "stall") return Stall(argv[2]);
    if (mode == "region") return RegionCases(argv[2]);
    if (mode == "halfregion") return HalfRegion(argv[2]);
    return 2;
}
