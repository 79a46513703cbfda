// The monotonic clock in nanoseconds, and the deadlines and timespecs made
// from it: one place for the conversions.
#pragma once

#include <time.h>

#include <cstdint>

constexpr int64_t kOsNanosPerSecond = 1000 * 1000 * 1000;

inline int64_t OsNowNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kOsNanosPerSecond + ts.tv_nsec;
}

// The monotonic time nanos from now.
inline int64_t OsDeadlineAfter(int64_t nanos) { return OsNowNanos() + nanos; }

// A relative or absolute time in nanoseconds (not negative) as a timespec.
inline timespec OsTimespecFromNanos(int64_t nanos) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(nanos / kOsNanosPerSecond);
    ts.tv_nsec = static_cast<long>(nanos % kOsNanosPerSecond);
    return ts;
}
