// zoder-session: a server holding shared variables for the processes of a
// session, and the commands that start, stop and ask about it.
//
//   zoder-session run [-s NAME] COMMAND [ARG...]
//   zoder-session start [-s NAME]
//   zoder-session stop [-s NAME]
//   zoder-session status [-s NAME]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

#include "platform/os_clock.h"
#include "platform/os_syscall.h"
#include "session/client/blocking_client.h"
#include "session/policy.h"
#include "session/transport/socket_path.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"
#include "package/session_start.h"
#include "session/keep/keep_store.h"
#include "session/server/keeping.h"
#include "session/server/server.h"
#include "tools/session_vars.h"

namespace {

const char kUsage[] =
    "usage: zoder-session run [-s NAME] [--keep FILE [--sync always|second|never]] COMMAND [ARG...]\n"
    "       zoder-session start [-s NAME] [--keep FILE [--sync always|second|never]]\n"
    "       zoder-session stop [-s NAME]\n"
    "       zoder-session status [-s NAME]\n"
    "       zoder-session get [-s NAME] [-n] VAR\n"
    "       zoder-session set [-s NAME] [-v] VAR VALUE|-\n"
    "       zoder-session drop [-s NAME] VAR...\n"
    "       zoder-session list [-s NAME] [PATTERN]\n"
    "       zoder-session dump [-s NAME] > FILE\n"
    "       zoder-session load [-s NAME] < FILE\n"
    "       zoder-session recover FILE NEWFILE\n"
    "       zoder-session --help | -h | --version\n";

const char kHelp[] =
    "Shared variables (ZodErValue, ZodErDrop) for the processes of a session.\n"
    "\n"
    "  run COMMAND   serve a session of its own while COMMAND runs\n"
    "  start         start a server in the background; prints the line to export\n"
    "  stop          end a started server\n"
    "  status        whether the session runs and answers\n"
    "  get, set, drop, list, dump, load\n"
    "                read and change the session's variables\n"
    "\n"
    "  recover       copy what a kept FILE holds readable into NEWFILE\n"
    "\n"
    "  -s NAME       the session (default: $ZODER_SESSION, else 'default')\n"
    "  --keep FILE   keep the session's variables in FILE across servers\n"
    "  --sync WHEN   always (default), second, or never: when FILE is made durable\n"
    "  -h, --help    this text\n"
    "  --version     the package's version\n";

constexpr int kServerSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// --keep FILE and --sync WHEN of run and start.
const char* g_keepPath = nullptr;
KeepOptions g_keepOptions;

// The store opened for the server to use; false with why in msg.
bool KeepStart(char* msg, size_t cb) {
    if (g_keepPath == nullptr) return true;
    // Tests make the log compact often.
    const char* compact = getenv("ZODER_KEEP_COMPACT_BYTES");
    if (compact != nullptr) g_keepOptions.compactBytes = std::strtoull(compact, nullptr, 10);
    KeepStore* ks = KeepOpen(g_keepPath, g_keepOptions, msg, cb);
    if (ks == nullptr) return false;
    KeepingUse(ks);
    return true;
}

struct Paths {
    char name[kMaxSessionName + 1];
    char dir[kSessionEnvMax + sizeof "/.zoder"];  // too long for an address, whole in the message
    char socket[sizeof(sockaddr_un::sun_path)];
    char lock[sizeof(sockaddr_un::sun_path)];
};

int Fail(const char* what) {
    std::fprintf(stderr, "zoder-session: %s\n", what);
    return 1;
}

int Unknown(const char* what, const char* arg) {
    std::fprintf(stderr, "zoder-session: unknown %s '%s' (see zoder-session --help)\n", what, arg);
    return 2;
}

void Pause(uint64_t nanos) {
    timespec t = OsTimespecFromNanos(static_cast<int64_t>(nanos));
    while (os::Sleep(&t, &t) != 0 && OsSysClassify(errno) == kSysInterrupted) {
    }
}

uint64_t Now() { return static_cast<uint64_t>(OsNowNanos()); }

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
        int err = errno;
        std::fprintf(stderr, "zoder-session: socket directory %s %s", p->dir, SessionDirMessage(status));
        if (status == kDirFailed) std::fprintf(stderr, " (%s)", std::strerror(err));
        std::fputc('\n', stderr);
        return false;
    }
    if (!SessionFilePath(p->dir, name, ".sock", p->socket, sizeof p->socket) ||
        !SessionFilePath(p->dir, name, ".lock", p->lock, sizeof p->lock)) {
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

// Sends a control request; the answer's code into *rc and its text into
// out. False: no server answered (*peer, when not 0: the pid of the one
// that took the connection).
bool Ask(const char* path, unsigned op, unsigned* rc, char* out, size_t size, pid_t* peer) {
    *peer = 0;
    BlockingConnection c;
    if (BlockingOpen(path, &c, peer) != kConnectOk) return false;
    uint32_t code = 0;
    bool ok = BlockingControl(&c, op, &code, out, size);
    BlockingClose(&c);
    if (ok) *rc = code;
    return ok;
}

// The session's lock file: a server holds an open-file-description lock on
// it for its whole life (kept across its fork, gone with the process), and
// writes its pid and kind into it. Only the holder removes it. Asking who
// holds it takes nothing, so a status never makes a start fail.
flock WholeFile() {
    flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
}

// The lock's descriptor, or -1 with *busy when a server holds it, or -1
// with a message.
int LockTake(const Paths& p, bool* busy) {
    *busy = false;
    for (int tries = 0; tries < 100; ++tries) {
        int fd = os::Open(p.lock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "zoder-session: cannot open %s: %s\n", p.lock, std::strerror(errno));
            return -1;
        }
        flock fl = WholeFile();
        if (os::FileLock(fd, F_OFD_SETLK, &fl) != 0) {
            int err = errno;
            os::Close(fd);
            // Held by another: EAGAIN, or EACCES as some systems say it.
            if (OsSysClassify(err) == kSysWouldBlock || err == EACCES) {
                *busy = true;
            } else {
                std::fprintf(stderr, "zoder-session: cannot lock %s: %s\n", p.lock, std::strerror(err));
            }
            return -1;
        }
        // Removed by a server that ended meanwhile: ours would lock nothing.
        struct stat held, named;
        if (os::Fstat(fd, &held) == 0 && os::Lstat(p.lock, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        os::Close(fd);
    }
    Fail("cannot lock the session");
    return -1;
}

void LockNote(int fd, const char* kind) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()), kind);
    if (os::Ftruncate(fd, 0) != 0 || os::WriteAt(fd, text, static_cast<size_t>(n), 0) != n) {
        // The pid is a help for stop and status only; the lock is what counts.
    }
}

// True while a server holds the session's lock; its pid (0: not yet
// written) and kind ("run" or "start") from the file.
bool LockHeld(const Paths& p, pid_t* pid, char* kind, size_t size) {
    *pid = 0;
    kind[0] = '\0';
    int fd = os::Open(p.lock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    flock fl = WholeFile();
    bool held = os::FileLock(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    char text[64];
    ssize_t n = held ? os::ReadAt(fd, text, sizeof text - 1, 0) : -1;
    os::Close(fd);
    if (n > 0) {
        text[n] = '\0';
        long got = 0;
        char word[16];
        if (std::sscanf(text, "%ld %15s", &got, word) == 2) {
            *pid = static_cast<pid_t>(got);
            std::snprintf(kind, size, "%s", word);
        }
    }
    return held;
}

// Socket and lock file gone: what every server does at its end, while it
// still holds the lock.
void Withdraw(const Paths& p) {
    os::Unlink(p.socket);
    os::Unlink(p.lock);
}

// Binds the session's socket; only a holder of the lock gets here, so a
// socket still there is a dead server's.
int Listen(const Paths& p) {
    os::Unlink(p.socket);
    int fd = os::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(p.socket);
    if (fd < 0 || os::Bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        os::Listen(fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "zoder-session: cannot listen on %s: %s\n", p.socket, std::strerror(errno));
        if (fd >= 0) os::Close(fd);
        return -1;
    }
    return fd;
}

// The lock for a new server; -1 with a message.
int Claim(const Paths& p) {
    bool busy = false;
    int lock = LockTake(p, &busy);
    if (lock < 0 && busy) std::fprintf(stderr, "zoder-session: session %s is already running\n", p.name);
    return lock;
}

sigset_t ServerSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kServerSignals) sigaddset(&set, sig);
    return set;
}

// The server's signals are taken by one thread of ours, blocked in every
// other (the interpreter's threads and the loop inherit the mask), so that
// none runs a handler in the middle of the server's work.
struct SignalWatch {
    const Paths* paths;
    pid_t command;  // run: the command the signals are passed to; start: 0
};

void* WatchSignals(void* arg) {
    const SignalWatch* w = static_cast<const SignalWatch*>(arg);
    sigset_t set = ServerSignals();
    for (;;) {
        int sig = 0;
        if (os::SignalWait(&set, &sig) != 0) continue;
        if (w->command != 0) {
            // run: a logout's or a kill's SIGHUP and SIGTERM are the
            // command's to act on; a terminal's ^C and ^\ reach it anyway.
            if (sig == SIGTERM || sig == SIGHUP) os::Kill(w->command, sig);
            continue;
        }
        Withdraw(*w->paths);
        _exit(128 + sig);
    }
    return nullptr;
}

bool WatchStart(SignalWatch* w) {
    pthread_t t;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    bool ok = os::ThreadCreateWith(&t, &attr, WatchSignals, w) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

bool Serve(int listenFd, bool stoppable) {
    if (SessionServerStart(listenFd, stoppable)) return true;
    Fail("cannot start the variable server");
    return false;
}

int Run(const Paths& p, char** command) {
    int lock = Claim(p);
    if (lock < 0) return 1;
    char why[kKeepMessageMax];
    if (!KeepStart(why, sizeof why)) {
        Withdraw(p);
        std::fprintf(stderr, "zoder-session: cannot start session %s: %s\n", p.name, why);
        return 1;
    }
    LockNote(lock, "run");
    int listenFd = Listen(p);
    if (listenFd < 0) {
        os::Unlink(p.lock);
        return 1;
    }
    sigset_t set = ServerSignals(), old;
    os::SignalMask(SIG_BLOCK, &set, &old);
    setenv("ZODER_SESSION", p.name, 1);
    pid_t child = os::Fork();
    if (child < 0) {
        Withdraw(p);
        return Fail("cannot fork");
    }
    if (child == 0) {
        os::SignalMask(SIG_SETMASK, &old, nullptr);
        os::ExecPath(command[0], command);
        std::fprintf(stderr, "zoder-session: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    static SignalWatch watch;
    watch.paths = &p;
    watch.command = child;
    if (!WatchStart(&watch) || !Serve(listenFd, false)) {
        Withdraw(p);
        os::Kill(child, SIGTERM);
        return 1;
    }
    int status = 0;
    while (os::WaitPid(child, &status, 0) < 0 && OsSysClassify(errno) == kSysInterrupted) {
    }
    Withdraw(p);
    std::fflush(stdout);
    // Connection threads may be mid-request: end without running teardown under them.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The child's side of start: a server that has answered a first request
// says "ok" on the pipe; anything else it writes there is why it could not.
// The socket is made here, so that its peer credentials name the server.
//
// A process group of its own, not a session: the terminal's signals and its
// hangup reach neither it nor its threads, while it stays in its starter's
// autogroup and so shares the CPU as one of the starter's programs rather
// than as a group of its own against all its callers together.
[[noreturn]] void StartChild(const Paths& p, int lock, int ready) {
    os::NewGroup();
    LockNote(lock, "start");
    auto failed = [&](const char* why) {
        char text[256];
        int n = std::snprintf(text, sizeof text, "%s", why);
        ssize_t ignored = os::Write(ready, text, static_cast<size_t>(n));
        (void)ignored;
        _exit(1);
    };
    if (os::Chdir("/") != 0) failed("cannot change to /");
    int null = os::Open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (null < 0) failed("cannot open /dev/null (too few descriptors?)");
    os::Dup2(null, 0);
    os::Dup2(null, 1);
    os::Dup2(null, 2);
    if (null > 2) os::Close(null);
    static SignalWatch watch;
    watch.paths = &p;
    watch.command = 0;
    if (!WatchStart(&watch)) failed("cannot start a thread");
    int listenFd = Listen(p);
    if (listenFd < 0) failed("cannot listen on its socket (too few descriptors?)");
    char why[kKeepMessageMax];
    if (!KeepStart(why, sizeof why)) failed(why);
    if (!SessionServerStart(listenFd, true)) failed("cannot start the variable server (too few descriptors or too little memory?)");
    char text[128];
    unsigned rc = 0;
    pid_t peer = 0;
    if (!Ask(p.socket, kControlStatus, &rc, text, sizeof text, &peer) || rc != 0)
        failed(KeepingRestoreFailure()[0] != '\0' ? KeepingRestoreFailure()
                                                   : "the server does not answer its first request (too few descriptors?)");
    ssize_t sent = os::Write(ready, "ok", 2);
    (void)sent;
    os::Close(ready);
    SessionServerAwaitStop();
    Withdraw(p);
    _exit(0);
}

int Start(const Paths& p) {
    int lock = Claim(p);
    if (lock < 0) return 1;
    int ready[2];
    if (os::Pipe(ready, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "zoder-session: cannot start session %s: %s\n", p.name, std::strerror(errno));
        Withdraw(p);
        return 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    sigset_t set = ServerSignals(), old;
    os::SignalMask(SIG_BLOCK, &set, &old);
    pid_t child = os::Fork();
    if (child == 0) {
        os::Close(ready[0]);
        StartChild(p, lock, ready[1]);
    }
    os::SignalMask(SIG_SETMASK, &old, nullptr);
    os::Close(ready[1]);
    if (child < 0) {
        Withdraw(p);
        return Fail("cannot fork");
    }
    char text[256];
    size_t have = 0;
    uint64_t until = Now() + timing::kStartReadyNanos;
    for (;;) {
        uint64_t now = Now();
        if (now >= until) break;
        pollfd pfd{ready[0], POLLIN, 0};
        int n = os::Poll(&pfd, 1, static_cast<int>((until - now) / timing::kNanosPerMilli) + 1);
        if (n < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        if (n <= 0) break;
        // Until the child closes its end: a server said ready has also put
        // away everything it used to get there.
        char chunk[256];
        ssize_t got = os::Read(ready[0], chunk, sizeof chunk);
        if (got < 0 && OsSysClassify(errno) == kSysInterrupted) continue;
        if (got <= 0) break;
        size_t take = static_cast<size_t>(got);
        if (take > sizeof text - 1 - have) take = sizeof text - 1 - have;
        std::memcpy(text + have, chunk, take);
        have += take;
    }
    text[have] = '\0';
    if (std::strcmp(text, "ok") == 0) {
        std::printf("ZODER_SESSION=%s; export ZODER_SESSION;\n", p.name);
        return 0;
    }
    // Not ready: it must never serve later.
    os::Kill(child, SIGKILL);
    while (os::WaitPid(child, nullptr, 0) < 0 && OsSysClassify(errno) == kSysInterrupted) {
    }
    Withdraw(p);
    std::fprintf(stderr, "zoder-session: cannot start session %s: %s\n", p.name,
                 have > 0 ? text : "the server did not get ready");
    return 1;
}

// Until no server holds the lock, within the bound.
bool AwaitEnd(const Paths& p) {
    char kind[16];
    pid_t pid;
    for (uint64_t waited = 0; waited < timing::kStopWaitNanos; waited += timing::kStopPollNanos) {
        if (!LockHeld(p, &pid, kind, sizeof kind)) return true;
        Pause(timing::kStopPollNanos);
    }
    return !LockHeld(p, &pid, kind, sizeof kind);
}

// Until the process has ended (or is a zombie without threads left),
// within the bound: its locks, a kept session's store too, go only with it.
bool AwaitExit(pid_t pid) {
    if (pid <= 0) return true;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
    for (uint64_t waited = 0; waited <= timing::kStopWaitNanos; waited += timing::kStopPollNanos) {
        // Gone, or no /proc to tell: the lock, already free, is all there is.
        int fd = os::Open(path, O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return true;
        char text[2048];
        ssize_t n;
        do n = os::Read(fd, text, sizeof text - 1);
        while (n < 0 && OsSysClassify(errno) == kSysInterrupted);
        os::Close(fd);
        if (n < 0) return true;
        text[n] = '\0';
        char state = '?';
        long threads = -1;
        const char* at = std::strstr(text, "\nState:");
        if (at != nullptr) std::sscanf(at + 7, " %c", &state);
        at = std::strstr(text, "\nThreads:");
        if (at != nullptr) threads = std::atol(at + 9);
        if ((state == 'Z' || state == 'X') && threads <= 1) return true;
        Pause(timing::kStopPollNanos);
    }
    return false;
}

// A pid that is ours to signal: as named by the socket's peer (checked
// for our uid there) or by the lock file, which only our servers write.
bool OursToSignal(pid_t pid) {
    if (pid <= 0) return false;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%ld", static_cast<long>(pid));
    struct stat st;
    if (os::Stat(proc, &st) == 0 && st.st_uid != geteuid()) return false;
    return os::Kill(pid, 0) == 0;
}

int Stop(const Paths& p) {
    pid_t pid = 0;
    char kind[16];
    if (!LockHeld(p, &pid, kind, sizeof kind)) {
        std::fprintf(stderr, "zoder-session: session %s is not running\n", p.name);
        return 1;
    }
    if (std::strcmp(kind, "run") == 0) {
        std::fprintf(stderr, "zoder-session: session %s ends with the command it runs\n", p.name);
        return 1;
    }
    char text[128];
    unsigned rc = 0;
    pid_t peer = 0;
    if (Ask(p.socket, kControlStop, &rc, text, sizeof text, &peer)) {
        if (rc != 0) {
            std::fprintf(stderr, "zoder-session: session %s ends with the command it runs\n", p.name);
            return 1;
        }
    } else {
        // Running, but not answering (stopped, full, or short of
        // descriptors): ended by a signal, woken first if stopped.
        if (peer != 0) pid = peer;
        if (!OursToSignal(pid)) {
            std::fprintf(stderr, "zoder-session: session %s does not answer and names no process to end\n", p.name);
            return 1;
        }
        std::fprintf(stderr, "zoder-session: session %s does not answer; ending pid %ld with SIGTERM\n", p.name,
                     static_cast<long>(pid));
        os::Kill(pid, SIGTERM);
        os::Kill(pid, SIGCONT);
    }
    if (AwaitEnd(p) && AwaitExit(pid)) return 0;
    return Fail("the server did not stop");
}

int Status(const Paths& p) {
    pid_t pid = 0;
    char kind[16];
    if (!LockHeld(p, &pid, kind, sizeof kind)) {
        std::printf("session %s: not running\n", p.name);
        return 1;
    }
    char text[260];
    unsigned rc = 0;
    pid_t peer = 0;
    if (!Ask(p.socket, kControlStatus, &rc, text, sizeof text, &peer)) {
        if (peer != 0) pid = peer;
        std::printf("session %s: running, pid %ld, but not answering (stopped, full, or out of descriptors)\n",
                    p.name, static_cast<long>(pid));
        return 3;
    }
    long spid = 0;
    unsigned long variables = 0, processes = 0;
    int connections = 0;
    if (std::sscanf(text, "%ld %lu %d %lu", &spid, &variables, &connections, &processes) != 4)
        return Fail("unexpected answer from the server");
    std::printf("session %s: running, pid %ld, %lu variable%s, %lu client%s (%d connection%s)\n", p.name, spid,
                variables, variables == 1 ? "" : "s", processes, processes == 1 ? "" : "s", connections,
                connections == 1 ? "" : "s");
    // A kept session: " BYTES SYNC PATH", then the read-only cause on a line of its own.
    unsigned long long bytes = 0;
    char sync[16];
    int at = 0;
    if (std::sscanf(text, "%*d %*u %*d %*u %llu %15s %n", &bytes, sync, &at) == 2 && at > 0) {
        char* path = text + at;
        char* cause = std::strchr(path, '\n');
        if (cause != nullptr) *cause++ = '\0';
        std::printf("session %s: kept in %s, %llu bytes, sync %s%s\n", p.name, path, bytes, sync,
                    cause != nullptr ? ", read-only" : "");
        if (cause != nullptr) std::printf("session %s: %s\n", p.name, cause);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SessionEnvironmentRead();
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("zoder-session %s\n", ZODER_VERSION);
        return 0;
    }
    if (std::strcmp(command, "recover") == 0) {
        if (argc != 4) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        uint64_t kept = 0, lost = 0;
        char why[kKeepMessageMax];
        if (!KeepRecover(argv[2], argv[3], &kept, &lost, why, sizeof why)) return Fail(why);
        std::printf("%s: %llu record%s kept, %llu damaged stretch%s skipped\n", argv[3],
                    static_cast<unsigned long long>(kept), kept == 1 ? "" : "s", static_cast<unsigned long long>(lost),
                    lost == 1 ? "" : "es");
        return 0;
    }
    bool run = std::strcmp(command, "run") == 0;
    bool starts = run || std::strcmp(command, "start") == 0;
    bool vars = SessionVarsVerb(command);
    bool control = starts || std::strcmp(command, "stop") == 0 || std::strcmp(command, "status") == 0;
    if (command[0] == '-') return Unknown("option", command);
    if (!vars && !control) return Unknown("command", command);
    int i = 2;
    const char* name = nullptr;
    if (i < argc && std::strcmp(argv[i], "-s") == 0) {
        if (i + 1 == argc) {
            std::fprintf(stderr, "zoder-session: -s wants a session name (see zoder-session --help)\n");
            return 2;
        }
        name = argv[i + 1];
        i += 2;
    }
    while (starts && i + 1 < argc && (std::strcmp(argv[i], "--keep") == 0 || std::strcmp(argv[i], "--sync") == 0)) {
        if (argv[i][2] == 'k') {
            // Absolute: a started server works from /.
            static char absolute[4096];
            char cwd[2048];
            g_keepPath = argv[i + 1];
            if (g_keepPath[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr &&
                std::snprintf(absolute, sizeof absolute, "%s/%s", cwd, g_keepPath) < static_cast<int>(sizeof absolute))
                g_keepPath = absolute;
        } else if (!KeepSyncParse(argv[i + 1], &g_keepOptions.sync)) {
            std::fprintf(stderr, "zoder-session: --sync wants always, second or never, not '%s'\n", argv[i + 1]);
            return 2;
        }
        i += 2;
    }
    if (vars && !SessionVarsArgsFit(command, argc - i, argv + i)) {
        std::fprintf(stderr, "zoder-session: usage of %s: see zoder-session --help\n", command);
        return 2;
    }
    if (!vars) {
        if (run && i < argc && std::strcmp(argv[i], "--") == 0) ++i;
        else if (i < argc && argv[i][0] == '-') return Unknown("option", argv[i]);
        if (run ? i >= argc : i != argc) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    char runName[kMaxSessionName + 1];
    if (name == nullptr && run) {
        // A session of its own, beside any other.
        std::snprintf(runName, sizeof runName, "run-%ld", static_cast<long>(getpid()));
        name = runName;
    }
    if (name == nullptr) name = SessionEnvironmentName();
    if (name == nullptr || name[0] == '\0') name = "default";
    Paths p;
    bool missing = false;
    if (!MakePaths(name, starts, &p, &missing)) {
        // A command on variables keeps 1 for a get without a value.
        if (!missing) return vars ? 4 : 1;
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
