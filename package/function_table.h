// The package's exported functions, in the order registration walks them.
// This list is the one place they are named: the declarations, the
// registration walk, the library's export list (generated from this file
// by the build), the fuzz target and the tests' helpers all come from it.
// Each name is both the REXX function name and the exported entry point.
#pragma once

#define ZODER_FUNCTIONS(X) \
    X(ZodErPrfOpen)        \
    X(ZodErPrfClose)       \
    X(ZodErPrfFlush)       \
    X(ZodErValue)          \
    X(ZodErDrop)           \
    X(ZolLoadFuncs)        \
    X(ZolDropFuncs)

#define ZODER_COUNT_ONE(name) +1
constexpr int kExportedFunctionTotal = 0 ZODER_FUNCTIONS(ZODER_COUNT_ONE);
#undef ZODER_COUNT_ONE
