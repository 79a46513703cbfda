// A host that forks after its REXX program has opened profiles, with the
// package loaded by Regina from where it is installed: the child finds the
// inherited profiles by name, flushes and closes them, fills the table, and
// its normal end closes what it holds; the parent's profiles stay open.
// Usage: prf_fork_host DIR (a directory to make a scratch directory in).
#include <ftw.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#define INCL_RXFUNC
#include <rexxsaa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char g_dir[512];

// Runs REXX source with the scratch directory as its argument; gives what
// it returned.
std::string RunHere(const char* source) {
    RXSTRING arg, instore[2], result;
    MAKERXSTRING(arg, g_dir, std::strlen(g_dir));
    MAKERXSTRING(instore[0], const_cast<char*>(source), std::strlen(source));
    MAKERXSTRING(instore[1], nullptr, 0);
    MAKERXSTRING(result, nullptr, 0);
    short rc = 0;
    LONG start = RexxStart(1, &arg, "prf_fork", instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc, &result);
    std::string out = start != 0 ? "RexxStart " + std::to_string(start)
                                 : std::string(result.strptr ? result.strptr : "", result.strlength);
    if (result.strptr) RexxFreeMemory(result.strptr);
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);  // the program's image, ours to free
    return out;
}

// On a thread of its own, as a host's worker would: the interpreter's
// state for the thread goes with it.
std::string Run(const char* source) {
    struct Job {
        const char* source;
        std::string out;
    } job{source, ""};
    pthread_t t;
    auto body = [](void* p) -> void* {
        Job* j = static_cast<Job*>(p);
        j->out = RunHere(j->source);
        return nullptr;
    };
    if (pthread_create(&t, nullptr, body, &job) != 0) return "pthread_create";
    pthread_join(t, nullptr);
    return job.out;
}

const char kLoad[] =
    "if RxFuncAdd('ZolLoadFuncs', 'zoder', 'ZolLoadFuncs') \\= 0 then return RxFuncErrMsg()\n"
    "call ZolLoadFuncs\n";

const char kParent[] =
    "parse arg dir\n"
    "if ZodErPrfOpen(dir'/a.ini') \\== dir'/a.ini' then return 'open a'\n"
    "if ZodErPrfOpen(dir'/b.ini') \\== dir'/b.ini' then return 'open b'\n"
    "return 'ok'\n";

const char kChild[] =
    "parse arg dir\n"
    "call ZodErPrfFlush dir'/A.INI'\n"
    "call ZodErPrfClose dir'/b.ini'\n"
    "n = 0\n"
    "do k = 1 to 15\n"
    "  f = dir'/n'k'.ini'\n"
    "  if ZodErPrfOpen(f) == f then n = n + 1\n"
    "end\n"
    "if n \\= 14 then return 'opened' n\n"
    "return 'ok'\n";

// Descriptors of this process open on files in the scratch directory whose
// name starts with leaf ("" for all).
int OpenIn(const char* leaf) {
    std::string prefix = std::string(g_dir) + "/" + leaf;
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (dirent* e = readdir(fds)) {
        char path[300], target[1024];
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        count += std::strncmp(target, prefix.c_str(), prefix.size()) == 0;
    }
    closedir(fds);
    return count;
}

bool g_isChild = false;

// Registered before the package loads, so it runs after its exit routine.
void AtEnd() {
    if (!g_isChild) return;
    int open = OpenIn("");
    if (open != 0) {
        std::printf("FAIL child: %d profile files open at its end\n", open);
        std::fflush(stdout);
        _exit(3);
    }
}

int RemoveOne(const char* p, const struct stat*, int, struct FTW*) {
    std::remove(p);
    return 0;
}

int Fail(const char* what, const std::string& detail) {
    std::printf("FAIL %s: %s\n", what, detail.c_str());
    nftw(g_dir, RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::snprintf(g_dir, sizeof g_dir, "%s/prf_fork_XXXXXX", argv[1]);
    if (mkdtemp(g_dir) == nullptr) return 2;
    std::atexit(AtEnd);

    std::string r = Run((std::string(kLoad) + kParent).c_str());
    if (r != "ok") return Fail("parent", r);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return Fail("fork", "");
    if (child == 0) {
        g_isChild = true;
        alarm(30);  // a hang fails the test
        r = Run((std::string(kLoad) + kChild).c_str());
        if (r != "ok") {
            std::printf("FAIL child: %s\n", r.c_str());
            _exit(1);
        }
        if (OpenIn("a.ini") != 1 || OpenIn("b.ini") != 0 || OpenIn("n") != 14) {
            std::printf("FAIL child: open a %d, b %d, others %d\n", OpenIn("a.ini"), OpenIn("b.ini"), OpenIn("n"));
            _exit(2);
        }
        std::exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return Fail("waitpid", "");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("child", WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "exit " + std::to_string(WEXITSTATUS(status)));
    if (OpenIn("a.ini") != 1 || OpenIn("b.ini") != 1) return Fail("parent", "its profiles were closed");
    nftw(g_dir, RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    std::printf("prf fork: all passed\n");
    return 0;
}
