// Result string rules shared by every exported function: the incoming buffer
// holds 256 bytes, a text is copied there with its zero byte (so at most 255
// characters), nothing is ever written past it.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/rexx_binding.h"

constexpr size_t kResultBufferSize = 256;
constexpr char kErrorText[] = "ERROR:";

inline void ResultSetEmpty(PRXSTRING pResult) { pResult->strlength = 0; }

// Copies text with its zero byte into the result buffer; false (result left
// untouched) when it does not fit.
inline bool ResultSetText(PRXSTRING pResult, const char* text, size_t len) {
    if (len >= kResultBufferSize) return false;
    std::memcpy(pResult->strptr, text, len);
    pResult->strptr[len] = '\0';
    pResult->strlength = len;
    return true;
}

inline void ResultSetError(PRXSTRING pResult) {
    ResultSetText(pResult, kErrorText, sizeof kErrorText - 1);
}
