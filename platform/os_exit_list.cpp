// The process exit list and process exit. The list runs once, from an atexit
// handler, at a normal end of the process (return from main or exit()), with
// TC_EXIT; routines run in ascending invocation order, each handing on with
// DosExitList(EXLST_EXIT).
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/os_services.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"

namespace {

constexpr int kExitListMax = 32;

struct ExitEntry {
    PFNEXITLIST pfn;
    ULONG order;
};

std::mutex g_lock;  // trivially destructible: usable while the process ends
ExitEntry g_list[kExitListMax];
int g_count = 0;
bool g_atexitInstalled = false;
bool g_running = false;          // the list is being run
std::atomic<bool> g_ran{false};  // it has run: it runs once

void RunExitList(ULONG termCode) {
    if (g_ran.exchange(true)) return;
    ExitEntry list[kExitListMax];
    int count;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        count = g_count;
        for (int i = 0; i < count; ++i) list[i] = g_list[i];
        g_count = 0;
        g_running = true;
    }
    // Stable by order: routines of equal order run in the order they were added.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && list[j - 1].order > list[j].order; --j) {
            ExitEntry t = list[j];
            list[j] = list[j - 1];
            list[j - 1] = t;
        }
    for (int i = 0; i < count; ++i) list[i].pfn(termCode);
    std::lock_guard<std::mutex> guard(g_lock);
    g_running = false;
}

void RunAtExit() { RunExitList(TC_EXIT); }

}  // namespace

APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn) {
    long frc;
    if (OsHookFireFormat(OSCALL_DosExitList, &frc, "0x%lX", ordercode))
        return static_cast<APIRET>(frc);
    ULONG function = ordercode & 0xFF;
    std::lock_guard<std::mutex> guard(g_lock);
    switch (function) {
    case EXLST_ADD: {
        if (pfn == nullptr || (ordercode >> 16) != 0) return ERROR_INVALID_PARAMETER;
        ULONG order = (ordercode >> 8) & 0xFF;
        for (int i = 0; i < g_count; ++i)
            if (g_list[i].pfn == pfn) {
                g_list[i].order = order;
                return NO_ERROR;
            }
        if (g_count == kExitListMax) return ERROR_NOT_ENOUGH_MEMORY;
        if (!g_atexitInstalled) {
            if (std::atexit(RunAtExit) != 0) return ERROR_NOT_ENOUGH_MEMORY;
            g_atexitInstalled = true;
        }
        g_list[g_count++] = ExitEntry{pfn, order};
        return NO_ERROR;
    }
    case EXLST_REMOVE:
        for (int i = 0; i < g_count; ++i)
            if (g_list[i].pfn == pfn) {
                for (int j = i + 1; j < g_count; ++j) g_list[j - 1] = g_list[j];
                --g_count;
                return NO_ERROR;
            }
        return ERROR_INVALID_FUNCTION;
    case EXLST_EXIT:
        // Hands on to the next routine: the runner calls it when this returns.
        return g_running ? NO_ERROR : ERROR_INVALID_FUNCTION;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void DosExit(ULONG action, ULONG result) {
    long frc;
    OsHookFireFormat(OSCALL_DosExit, &frc, "%lu %lu", action, result);  // recorded only: it cannot fail
    if (action == EXIT_PROCESS) std::exit(static_cast<int>(result));
    pthread_exit(nullptr);
}

void OsTestRunExitList(ULONG termCode) {
    g_ran.store(false);
    RunExitList(termCode);
}

static void OsExitListAfterForkChild() {
    // A parent thread may have held the lock: the child's is a new one.
    new (&g_lock) std::mutex();
}

static void OsClearExitList() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_count = 0;
    g_ran.store(false);
}

const LifecycleRow kOsExitListRow = {"exit list", nullptr, nullptr, OsExitListAfterForkChild,
                                     nullptr, nullptr, OsClearExitList};
