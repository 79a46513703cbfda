// Talks to a session's server below the package: a request cut off by the
// client's death, malformed frames, and a peer the server must refuse.
//
//   session_probe half SOCKET     dies (SIGKILL) half-way through a set of HALF
//   session_probe bad SOCKET      malformed frames, each on its own connection
//   session_probe peer SOCKET     "refused" or "answered" for a valid fetch
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shr/session_protocol.h"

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

// A well-formed request: head, then each present argument in one frame.
std::string Request(unsigned kind, const std::vector<const char*>& args) {
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        MAKERXSTRING(argv[i], const_cast<char*>(args[i]), args[i] ? std::strlen(args[i]) : 0);
    unsigned char head[kMaxRequestHeadSize];
    size_t n = RequestHeadPut(head, kind, argv.size(), argv.data());
    std::string out(reinterpret_cast<char*>(head), n);
    for (const RXSTRING& a : argv) {
        if (a.strptr == nullptr || a.strlength == 0) continue;
        out += Header(kFrameData, static_cast<uint32_t>(a.strlength));
        out.append(a.strptr, a.strlength);
    }
    return out;
}

// The answer's text, or "<closed>" when the server closed without one.
std::string Answer(int fd) {
    unsigned char head[kFrameHeaderSize + kAnswerHeadPayload];
    size_t have = 0;
    while (have < sizeof head) {
        ssize_t n = recv(fd, head + have, sizeof head - have, 0);
        if (n <= 0) return "<closed>";
        have += static_cast<size_t>(n);
    }
    uint64_t length = GetU64(head + kFrameHeaderSize + 4);
    std::string text;
    while (text.size() < length) {
        unsigned char h[kFrameHeaderSize];
        if (recv(fd, h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h)) return "<cut>";
        std::string chunk(GetU32(h + 4), '\0');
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
        if (got != "<closed>" || check != "rc 0 [BAD]") {
            std::printf("FAIL %s: answered %s; then BAD is %s\n", c.label, got.c_str(), check.c_str());
            ++failures;
        }
    }
    SendBytes(good, Request(kRequestValue, {"GOOD", "1"}) + Request(kRequestValue, {"GOOD"}));
    std::string first = Answer(good), second = Answer(good);
    if (first != "rc 0 [ERROR:]" || second != "rc 0 [1]") {
        std::printf("FAIL two requests in one write: %s, %s\n", first.c_str(), second.c_str());
        ++failures;
    }
    if (failures == 0) std::printf("bad frames: all passed\n");
    return failures == 0 ? 0 : 1;
}

int Peer(const char* path) {
    int fd = Connect(path);
    if (fd < 0) return 1;
    SendBytes(fd, Request(kRequestValue, {"X"}));
    std::printf("%s\n", Answer(fd) == "<closed>" ? "refused" : "answered");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string mode = argv[1];
    if (mode == "half") return Half(argv[2]);
    if (mode == "bad") return Bad(argv[2]);
    if (mode == "peer") return Peer(argv[2]);
    return 2;
}
