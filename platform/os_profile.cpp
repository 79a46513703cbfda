// Profile files held open: each handle keeps one file descriptor, opened for
// reading and writing and created when missing. Nothing here writes to the
// file; holding it open is the service. The open does not wait on a device
// (a serial line's carrier, say): a profile call must not hang there.
#include <fcntl.h>

#include <cerrno>

#include "platform/os_handles.h"
#include "platform/os_services.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"

namespace {

constexpr uint32_t kProfileSlots = 64;

struct ProfileSlot {
    os::SlotHeader header;
    int fd = -1;
};

ProfileSlot g_profiles[kProfileSlots];

}  // namespace

HINI PrfOpenProfile(HAB hab, const char* pszFileName) {
    long frc;
    if (OsHookFire(OSCALL_PrfOpenProfile, &frc, pszFileName)) return static_cast<HINI>(frc);
    if (hab == 0 || pszFileName == nullptr || *pszFileName == '\0') return 0;
    int fd;
    do {
        OsTestAt(OSPOINT_FileOpening, 0);
        fd = os::Open(pszFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && OsSysClassify(errno) == kSysInterrupted);
    if (fd < 0) return 0;
    for (uint32_t i = 0; i < kProfileSlots; ++i) {
        uint32_t gen;
        if (!g_profiles[i].header.Claim(&gen)) continue;
        g_profiles[i].fd = fd;
        return os::MakeHandle(os::kTagProfile, gen, i);
    }
    os::Close(fd);
    return 0;
}

bool PrfCloseProfile(HINI hini) {
    long frc;
    if (OsHookFireFormat(OSCALL_PrfCloseProfile, &frc, "%lu", hini)) return frc != 0;
    uint32_t index, gen;
    if (!os::SplitHandle(hini, os::kTagProfile, kProfileSlots, &index, &gen)) return false;
    ProfileSlot& slot = g_profiles[index];
    if (!slot.header.Holds(gen)) return false;
    int fd = slot.fd;
    if (!slot.header.Release(gen)) return false;  // closed by another call meanwhile
    os::Close(fd);
    return true;
}

void OsClearProfileTable() {
    for (ProfileSlot& slot : g_profiles) {
        if (slot.header.word.load() & 0x80000000u) os::Close(slot.fd);
        slot.fd = -1;
        slot.header.word.store(0);
    }
}
