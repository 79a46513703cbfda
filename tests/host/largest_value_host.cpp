// The longest value the pool holds, and one byte more, set by a host (no
// REXX program can make the longer one), in process, or in a session when
// started by zoder-session run. The longer one is refused with "ERROR:"
// and changes nothing; the longest is held whole; the process (or the
// session) goes on.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/frame.h"
#include "vars/pool_request.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::printf("FAIL %s\n", what);
    std::fflush(stdout);
    ++g_failures;
}

// The function's result; the value is taken as it is, no copy.
std::string Call(ExternalFunction* f, const char* name, const char* value, size_t length, bool set,
                 size_t* resultLength = nullptr, char* firstLast = nullptr) {
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>(name), std::string(name).size());
    MAKERXSTRING(argv[1], const_cast<char*>(value), length);
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = f(const_cast<char*>("F"), set ? 2 : 1, argv, nullptr, &result);
    if (rc != 0) return "<40>";
    if (result.strptr == nullptr) return "<null>";
    if (resultLength != nullptr) *resultLength = result.strlength;
    if (firstLast != nullptr && result.strlength != 0) {
        firstLast[0] = result.strptr[0];
        firstLast[1] = result.strptr[result.strlength - 1];
    }
    std::string out(result.strptr, result.strlength < 256 ? result.strlength : 256);
    if (result.strptr != buffer) RexxFreeMemory(result.strptr);
    return out;
}

std::string Set(const char* name, const char* value, size_t length) {
    return Call(ZodErValue, name, value, length, true);
}
std::string Get(const char* name) { return Call(ZodErValue, name, nullptr, 0, false); }

}  // namespace

int main() {
    if (ModuleEntry(0, 0) != 1) return 1;
    const char* where = std::getenv("ZODER_SESSION") != nullptr ? "in a session" : "in process";
    const size_t longest = kPoolMaxLength;
    // Zero pages but for its first and last byte: only what is read or
    // copied takes memory.
    size_t mapped = longest + 1;
    char* p = static_cast<char*>(
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (p == MAP_FAILED) {
        std::printf("FAIL no address space for the value\n");
        return 1;
    }
    Set("KEEP", "kept", 4);
    Set("BIG", "before", 6);
    p[0] = 'a';
    p[longest] = 'z';
    Check(Set("BIG", p, longest + 1) == "ERROR:", "one byte more than the longest: not refused");
    Check(Get("BIG") == "before", "one byte more than the longest: the old value changed");
    Check(Get("KEEP") == "kept", "one byte more than the longest: another variable changed");
    p[longest - 1] = 'z';
    Check(Set("BIG", p, longest).empty(), "the longest value: not set");
    munmap(p, mapped);
    size_t length = 0;
    char firstLast[2] = {0, 0};
    Call(ZodErValue, "BIG", nullptr, 0, false, &length, firstLast);
    Check(length == longest, "the longest value: not held whole");
    Check(firstLast[0] == 'a' && firstLast[1] == 'z', "the longest value: not its bytes");
    Call(ZodErDrop, "BIG", nullptr, 0, false);
    Check(Set("AFTER", "after", 5) == "ERROR:" && Get("AFTER") == "after", "later calls: not served");
    Check(Get("KEEP") == "kept", "another variable: lost");
    if (g_failures == 0) std::printf("largest value %s: passed\n", where);
    return g_failures == 0 ? 0 : 1;
}
