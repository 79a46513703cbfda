// The package's one check of a state no step may reach, compiled into every
// build: each compares what is already at hand, too cheap to measure on the
// hot paths, and going on with a corrupt table or a broken hand-off would
// be worse than ending. A failed check prints what broke, the condition,
// the file and the line to stderr and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] __attribute__((cold, noinline)) inline void ZoderCheckFailed(const char* what,
                                                                           const char* cond,
                                                                           const char* file,
                                                                           int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, what, cond);
    std::abort();
}

#define ZODER_CHECK(cond, what)                                                 \
    do {                                                                        \
        if (__builtin_expect(!(cond), 0))                                       \
            ZoderCheckFailed(what, #cond, __FILE__, __LINE__);                  \
    } while (0)
