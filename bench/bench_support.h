// What every benchmark here measures with: the clock in seconds, the median
// of rounds, and a thread pinned to a CPU.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <vector>

#include "platform/os_clock.h"

inline double Now() { return static_cast<double>(OsNowNanos()) * 1e-9; }

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void PinThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
