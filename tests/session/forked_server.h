// A session server of the test host's own, in a forked child, and the
// scratch directory its socket lives in: the hosts that pause or fail the
// server from inside start it this way.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/server/server.h"
#include "session/transport/socket_path.h"

namespace {

// A scratch directory under the build tree's (ZODER_TEST_TMP), named
// PREFIX.XXXXXX, in XDG_RUNTIME_DIR, and the session `session` in
// ZODER_SESSION, both read as the package's load reads them. The
// directory's path (the caller removes it), or "" (said as a failure).
inline std::string UseScratchSession(const char* prefix, const char* session) {
    const char* tmp = std::getenv("ZODER_TEST_TMP");
    std::string path = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) {
        std::printf("FAIL no scratch directory\n");
        return "";
    }
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    setenv("ZODER_SESSION", session, 1);
    SessionEnvironmentRead();  // as the package's load does
    return path;
}

// Listens on socketPath (a socket left there is removed first) and forks
// the server: the child runs setUp(), then serves on the socket until
// stopped; startFailed() runs in it if the server does not start. The
// child's pid. A socket that cannot be listened on ends the host.
template <typename SetUp, typename StartFailed>
pid_t ForkSessionServer(const char* socketPath, SetUp setUp, StartFailed startFailed) {
    unlink(socketPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    if (length < sizeof addr.sun_path) std::memcpy(addr.sun_path, socketPath, length);
    if (fd < 0 || length >= sizeof addr.sun_path || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        std::printf("FAIL cannot listen on %s\n", socketPath);
        std::exit(1);
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setUp();
        if (!SessionServerStart(fd, true)) {
            startFailed();
            _exit(3);
        }
        SessionServerAwaitStop();
        _exit(0);
    }
    close(fd);
    return pid;
}

}  // namespace
