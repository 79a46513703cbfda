// Helpers for the tool's tests, each a real process:
//   tool_host fill SOCKET      connects until the server's listen queue is
//                              full, says "full N", holds them until stdin ends
//   tool_host listen SOCKET    a listener that checks no peers: takes one
//                              connection and says how many bytes came on it
//   tool_host signals LOG      (as run's command) takes SIGINT, SIGQUIT,
//                              SIGHUP and SIGTERM itself; writes "ready PPID
//                              PGRP", then each signal and whether its
//                              parent sent it; ends with 5 at a SIGTERM of
//                              its parent's
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_un Address(const char* path) {
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    return a;
}

int Fill(const char* path) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    sockaddr_un a = Address(path);
    std::vector<int> held;
    for (int i = 0; i < 100000; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::printf("no room for connections after %zu: %s\n", held.size(), std::strerror(errno));
            return 2;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            int err = errno;
            close(fd);
            if (err != EAGAIN) {
                std::printf("connect: %s\n", std::strerror(err));
                return 1;
            }
            std::printf("full %zu\n", held.size());
            std::fflush(stdout);
            char c;
            while (read(0, &c, 1) > 0) {
            }
            return 0;
        }
        held.push_back(fd);
    }
    std::printf("never full\n");
    return 1;
}

int Listen(const char* path) {
    sockaddr_un a = Address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        std::printf("cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    size_t total = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    std::printf("got %zu\n", total);
    return 0;
}

int Signals(const char* log) {
    const struct {
        int sig;
        const char* name;
    } kSignals[] = {{SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGHUP, "HUP"}, {SIGTERM, "TERM"}};
    sigset_t set;
    sigemptyset(&set);
    for (const auto& s : kSignals) sigaddset(&set, s.sig);
    // Blocked before "ready": none of them can end the process, and each
    // stays pending until it is taken here, in order of its number.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
    std::FILE* f = std::fopen(log, "a");
    if (f == nullptr) return 1;
    std::fprintf(f, "ready %ld %ld\n", static_cast<long>(getppid()), static_cast<long>(getpgrp()));
    std::fflush(f);
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0 && errno == EINTR) continue;
        if (sig < 0) return 1;
        bool parent = info.si_code == SI_USER && info.si_pid == getppid();
        const char* name = "?";
        for (const auto& s : kSignals)
            if (s.sig == sig) name = s.name;
        std::fprintf(f, "%s from %s\n", name, parent ? "run" : "other");
        std::fflush(f);
        if (sig == SIGTERM && parent) return 5;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "fill") == 0) return Fill(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) return Listen(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "signals") == 0) return Signals(argv[2]);
    std::fprintf(stderr, "usage: tool_host fill SOCKET | listen SOCKET | signals LOG\n");
    return 2;
}
