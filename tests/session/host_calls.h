// What the session tests' hosts share: a call of an exported function as
// the interpreter makes it, a churn of one key, and a confinement to two
// CPUs.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

#include "package/frame.h"

namespace {

// The function's result, or "<40>" when it refused the call.
inline std::string Call(ExternalFunction* f, std::vector<std::string> args) {
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) MAKERXSTRING(argv[i], &args[i][0], args[i].size());
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = f(const_cast<char*>("F"), static_cast<ULONG>(argv.size()), argv.data(), nullptr, &result);
    std::string out = rc != 0 ? "<40>" : std::string(result.strptr, result.strlength);
    if (result.strptr != buffer) RexxFreeMemory(result.strptr);
    return out;
}

// Sets and fetches a key of its own n times, each value padded with
// i % pad bytes (none for pad 0); the number of wrong fetches.
inline int Churn(const std::string& who, int n, int pad = 0) {
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        std::string v = who + ":" + std::to_string(i);
        if (pad > 0) v.append(static_cast<size_t>(i % pad), 'x');
        Call(ZodErValue, {who, v});
        if (Call(ZodErValue, {who}) != v) ++wrong;
    }
    return wrong;
}

// The process's first two CPUs only, before the package decides how many
// may spin.
inline void ConfineToTwo() {
    cpu_set_t all, two;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &two);
            ++taken;
        }
    sched_setaffinity(0, sizeof two, &two);
}

}  // namespace
