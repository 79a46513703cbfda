/*
 * Sets up package state for the unit tests, runs REXX code or single functions in this process,
 * and reads back what they left behind. A test usually starts from the reset, then goes through
 * the interpreter or calls an entry point directly. Both ways offer a 256-byte result buffer, copy
 * the result into a std::string and release any memory that replaced the buffer. The remaining
 * helpers turn the test log and the open descriptors into strings to compare.
 */
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/lifecycle.h"

namespace {

// Every file a unit test (or a child it starts) writes stays under 64 MiB:
// a runaway writer is stopped at once (SIGXFSZ) instead of filling the disk.
struct FileSizeBound {
    // Runs during static initialisation, before main, and children inherit the limit through fork
    // and exec. The hard limit is lowered too, so an unprivileged process cannot raise it again.
    FileSizeBound() {
        rlimit limit{64ul << 20, 64ul << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
    }
} g_fileSizeBound;

}  // namespace

// A failed ASSERT returns from this helper only; the calling test is marked as failed but runs on.
void FreshPackage(bool load) {
    LifecycleTestReset();
    if (load) {
        ASSERT_EQ(ModuleEntry(0, 0), 1ul);
    }
}

void RegisterInProcess() {
    for (int i = 0; i < kExportedFunctionCount; ++i)
        RexxRegisterFunctionExe(kExportedFunctions[i].name, kExportedFunctions[i].entry);
}

std::string RunRexx(const std::string& source, long* rc) {
    std::string text = source;
    // The first entry holds the source; the second starts empty and receives the tokenised image
    // the interpreter makes, which is freed below.
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], &text[0], text.size());
    MAKERXSTRING(instore[1], nullptr, 0);
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    SHORT programRc = 0;
    APIRET startRc = RexxStart(0, nullptr, "unit", instore, nullptr, RXCOMMAND, nullptr,
                               &programRc, &result);
    // This is RexxStart's own return code, not the program's, which stays in programRc.
    if (rc) *rc = static_cast<long>(startRc);
    std::string value;
    if (result.strptr) value.assign(result.strptr, result.strlength);
    // A result too long for the buffer comes back in memory of the interpreter's, so a changed
    // pointer means it must go back through RexxFreeMemory.
    if (result.strptr && result.strptr != buffer) RexxFreeMemory(result.strptr);
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
    return value;
}

CallResult CallFunctionRaw(ExternalFunction* fn, ULONG argc, RXSTRING* argv) {
    char buffer[256];
    // Filled with a visible character, so a function that reports more length than it wrote shows
    // '#' in the value.
    std::memset(buffer, '#', sizeof buffer);
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    CallResult out;
    out.rc = fn("fn", argc, argv, "SESSION", &result);
    out.inBuffer = result.strptr == buffer;
    if (result.strptr) out.value.assign(result.strptr, result.strlength);
    // Released with free, so a function that replaces the buffer must have used malloc.
    if (result.strptr && result.strptr != buffer) std::free(result.strptr);
    return out;
}

CallResult CallFunction(ExternalFunction* fn, std::initializer_list<const char*> args) {
    std::vector<RXSTRING> argv;
    for (const char* a : args) {
        RXSTRING s;
        // A null pointer marks an omitted argument, while "" gives a present one of length zero.
        MAKERXSTRING(s, const_cast<char*>(a), a ? std::strlen(a) : 0);
        argv.push_back(s);
    }
    return CallFunctionRaw(fn, static_cast<ULONG>(argv.size()), argv.data());
}

std::string Log(const char* prefix) {
    // Reused by each call; the returned string is a copy, so earlier results stay intact.
    static char buf[65536];
    return OsTestLogJoined(buf, sizeof buf, prefix);
}

std::vector<std::string> OpenFileTargets() {
    std::vector<std::string> targets;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return targets;
    // The directory stream's own descriptor is listed too. The entries "." and ".." are no links,
    // so readlink fails on them and they drop out.
    while (dirent* e = readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminating null, so the length must come from n.
        if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
    return targets;
}

std::string LogWithout(const char* entry) {
    const std::string log = Log();
    std::string kept;
    // The last entry may lack a newline: end then becomes the log's size and at passes it, which
    // ends the loop. Without "a", the log "a\nb\na" gives "b".
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string one = log.substr(at, end - at);
        if (one != entry) kept += (kept.empty() ? "" : "\n") + one;
    }
    return kept;
}
