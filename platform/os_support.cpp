// Support library set-up and the anchor block: a non-zero token that the
// profile calls accept and WinTerminate releases; nothing stands behind it.
#include <atomic>

#include "platform/os_futex.h"
#include "platform/os_services.h"
#include "platform/test_control.h"

namespace {
std::atomic<HAB> g_nextHab{1};
}

APIRET OsSupportInit() {
    long frc;
    if (OsHookFire(OSCALL_SupportInit, &frc)) return static_cast<APIRET>(frc);
    os::SpinAllowed();  // decide the spin policy from the mask the process started with
    return NO_ERROR;
}

HAB WinInitialize(ULONG flOptions) {
    long frc;
    if (OsHookFire(OSCALL_WinInitialize, &frc)) return static_cast<HAB>(frc);
    (void)flOptions;
    return g_nextHab.fetch_add(1, std::memory_order_relaxed);
}

bool WinTerminate(HAB hab) {
    long frc;
    if (OsHookFireFormat(OSCALL_WinTerminate, &frc, "%lu", hab)) return frc != 0;
    return hab != 0;
}
