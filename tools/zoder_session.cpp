// zoder-session: a server holding shared variables for the processes of a
// session, and the commands that start, stop and ask about it.
//
//   zoder-session run [-s NAME] COMMAND [ARG...]
//   zoder-session start [-s NAME]
//   zoder-session stop [-s NAME]
//   zoder-session status [-s NAME]
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shr/session_path.h"
#include "shr/session_protocol.h"
#include "shr/session_server.h"
#include "tools/session_vars.h"

namespace {

const char kUsage[] =
    "usage: zoder-session run [-s NAME] COMMAND [ARG...]\n"
    "       zoder-session start [-s NAME]\n"
    "       zoder-session stop [-s NAME]\n"
    "       zoder-session status [-s NAME]\n"
    "       zoder-session get [-s NAME] [-n] VAR\n"
    "       zoder-session set [-s NAME] [-v] VAR VALUE|-\n"
    "       zoder-session drop [-s NAME] VAR...\n"
    "       zoder-session list [-s NAME] [PATTERN]\n"
    "       zoder-session dump [-s NAME] > FILE\n"
    "       zoder-session load [-s NAME] < FILE\n";

constexpr int kStopWaitMs = 5000;

struct Paths {
    char name[kMaxSessionName + 1];
    char dir[sizeof(sockaddr_un::sun_path)];
    char socket[sizeof(sockaddr_un::sun_path)];
};

int Fail(const char* what) {
    std::fprintf(stderr, "zoder-session: %s\n", what);
    return 1;
}

// False with a message, except for a directory not made yet (*missing):
// then no session of the user has run.
bool MakePaths(const char* name, bool create, Paths* p, bool* missing) {
    if (!SessionNameValid(name)) {
        std::fprintf(stderr,
                     "zoder-session: bad session name '%s': 1 to %zu letters, digits, '.', '_', '-'\n",
                     name, kMaxSessionName);
        return false;
    }
    std::snprintf(p->name, sizeof p->name, "%s", name);
    SessionDirStatus status = SessionDirectory(p->dir, sizeof p->dir, create);
    *missing = status == kDirMissing;
    if (*missing) return false;
    if (status != kDirOk) {
        std::fprintf(stderr, "zoder-session: socket directory %s %s\n", p->dir,
                     SessionDirMessage(status));
        return false;
    }
    if (!SessionFilePath(p->dir, name, ".sock", p->socket, sizeof p->socket)) {
        std::fprintf(stderr, "zoder-session: socket path too long\n");
        return false;
    }
    return true;
}

sockaddr_un Address(const char* path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    return addr;
}

int ConnectTo(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr = Address(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    ucred peer;
    socklen_t len = sizeof peer;
    timeval tv{10, 0};
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid() ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a control request; the answer's code into *rc and its text into
// out. False: no server answered.
bool Ask(const char* path, unsigned op, unsigned* rc, char* out, size_t size) {
    int fd = ConnectTo(path);
    if (fd < 0) return false;
    unsigned char request[kFrameHeaderSize + 1];
    FrameHeaderPut(request, kFrameControl, 1);
    request[kFrameHeaderSize] = static_cast<unsigned char>(op);
    bool ok = send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
    // Head, a data frame's header, the text: read until all its bytes are in.
    unsigned char answer[kFrameHeaderSize + kAnswerHeadPayload + kFrameHeaderSize + 128];
    const size_t text = kFrameHeaderSize + kAnswerHeadPayload + kFrameHeaderSize;
    size_t have = 0;
    size_t want = text;
    while (ok && have < want) {
        ssize_t n = recv(fd, answer + have, want - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have >= kFrameHeaderSize + kAnswerHeadPayload) {
            uint64_t length = GetU64(answer + kFrameHeaderSize + 4);
            if (answer[0] != kFrameAnswer || length > 128) break;
            *rc = GetU32(answer + kFrameHeaderSize);
            want = length == 0 ? have : text + static_cast<size_t>(length);
        }
    }
    close(fd);
    if (!ok || have != want || have < kFrameHeaderSize + kAnswerHeadPayload) return false;
    if (have <= text) {
        out[0] = '\0';
        return true;
    }
    size_t len = have - text < size ? have - text : size - 1;
    std::memcpy(out, answer + text, len);
    out[len] = '\0';
    return true;
}

// Binds the session's socket, race-free against other starters: under the
// lock on the socket directory, a socket a server answers on is left alone,
// a stale one replaced.
int Listen(const Paths& p) {
    int lock = open(p.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        Fail("cannot lock the session");
        return -1;
    }
    int fd = -1;
    int probe = ConnectTo(p.socket);
    if (probe >= 0) {
        close(probe);
        std::fprintf(stderr, "zoder-session: session %s is already running\n", p.name);
    } else {
        unlink(p.socket);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = Address(p.socket);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, SOMAXCONN) != 0) {
            std::fprintf(stderr, "zoder-session: cannot listen on %s: %s\n", p.socket,
                         std::strerror(errno));
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    close(lock);
    return fd;
}

bool Serve(int listenFd, bool stoppable) {
    if (SessionServerStart(listenFd, stoppable)) return true;
    Fail("cannot start the variable server");
    return false;
}

int Run(const Paths& p, char** command) {
    int listenFd = Listen(p);
    if (listenFd < 0) return 1;
    setenv("ZODER_SESSION", p.name, 1);
    pid_t child = fork();
    if (child < 0) {
        unlink(p.socket);
        return Fail("cannot fork");
    }
    if (child == 0) {
        execvp(command[0], command);
        std::fprintf(stderr, "zoder-session: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    if (!Serve(listenFd, false)) {
        unlink(p.socket);
        kill(child, SIGTERM);
        return 1;
    }
    // As a shell does for its foreground command: a ^C or ^\ is the
    // command's to act on; this process ends when it does.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    unlink(p.socket);
    std::fflush(stdout);
    // Connection threads may be mid-request: end without running teardown under them.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int Start(const Paths& p) {
    int listenFd = Listen(p);
    if (listenFd < 0) return 1;
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        unlink(p.socket);
        return Fail("cannot fork");
    }
    if (child > 0) {
        // The socket listens already: a client may connect at once.
        std::printf("ZODER_SESSION=%s; export ZODER_SESSION;\n", p.name);
        return 0;
    }
    setsid();
    if (chdir("/") != 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    signal(SIGHUP, SIG_IGN);
    if (!Serve(listenFd, true)) {
        unlink(p.socket);
        _exit(1);
    }
    SessionServerAwaitStop();
    unlink(p.socket);
    _exit(0);
}

int Stop(const Paths& p) {
    char text[128];
    unsigned rc = 0;
    if (!Ask(p.socket, kControlStop, &rc, text, sizeof text)) {
        std::fprintf(stderr, "zoder-session: session %s is not running\n", p.name);
        return 1;
    }
    if (rc != 0) {
        std::fprintf(stderr, "zoder-session: session %s ends with the command it runs\n", p.name);
        return 1;
    }
    // Gone when its socket no longer answers.
    for (int waited = 0; waited < kStopWaitMs; waited += 10) {
        int fd = ConnectTo(p.socket);
        if (fd < 0) return 0;
        close(fd);
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    return Fail("the server did not stop");
}

int Status(const Paths& p) {
    char text[128];
    unsigned rc = 0;
    if (!Ask(p.socket, kControlStatus, &rc, text, sizeof text)) {
        std::printf("session %s: not running\n", p.name);
        return 1;
    }
    long pid = 0;
    unsigned long variables = 0, processes = 0;
    int connections = 0;
    if (std::sscanf(text, "%ld %lu %d %lu", &pid, &variables, &connections, &processes) != 4)
        return Fail("unexpected answer from the server");
    std::printf("session %s: running, pid %ld, %lu variables, %lu clients (%d connections)\n",
                p.name, pid, variables, processes, connections);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* command = argv[1];
    int i = 2;
    const char* name = nullptr;
    if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0) {
        name = argv[i + 1];
        i += 2;
    }
    bool run = std::strcmp(command, "run") == 0;
    char runName[kMaxSessionName + 1];
    if (name == nullptr && run) {
        // A session of its own, beside any other.
        std::snprintf(runName, sizeof runName, "run-%ld", static_cast<long>(getpid()));
        name = runName;
    }
    if (name == nullptr) name = std::getenv("ZODER_SESSION");
    if (name == nullptr || name[0] == '\0') name = "default";
    bool starts = run || std::strcmp(command, "start") == 0;
    bool vars = SessionVarsVerb(command);
    if (!vars && (run ? i >= argc : i != argc)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!vars && !run && !starts && std::strcmp(command, "stop") != 0 && std::strcmp(command, "status") != 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Paths p;
    bool missing = false;
    if (!MakePaths(name, starts, &p, &missing)) {
        if (!missing) return 1;
        if (std::strcmp(command, "status") == 0)
            std::printf("session %s: not running\n", name);
        else
            std::fprintf(stderr, "zoder-session: session %s is not running\n", name);
        return vars ? 3 : 1;
    }
    if (vars) return SessionVarsMain(p.socket, p.name, command, argc - i, argv + i);
    if (run) return Run(p, argv + i);
    if (starts) return Start(p);
    if (std::strcmp(command, "stop") == 0) return Stop(p);
    return Status(p);
}
