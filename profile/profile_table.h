// The profile table: up to 15 profile files held open by file name.
#pragma once

#include <atomic>
#include <cstddef>

#include "call/call.h"
#include "platform/lifecycle_row.h"
#include "platform/os_services.h"
#include "platform/os_types.h"

ZODER_EXPORT ExternalFunction ZodErPrfOpen;
ZODER_EXPORT ExternalFunction ZodErPrfClose;
ZODER_EXPORT ExternalFunction ZodErPrfFlush;

// The anchor block the profile calls pass: set up by the module entry at
// load, released by the exit routine. Atomic: the exit routine releases it
// while profile calls on other threads may read it.
extern std::atomic<HAB> hab;

constexpr int kProfileSlots = 15;
static_assert(kProfileSlots <= static_cast<int>(kOsProfileHandles), "a layer handle for each slot");

// One entry of the table. Free for an open when hini is 0; found by name when
// pszName is set. Name but no handle is the name-only slot a failed reopen
// leaves behind.
struct PrfSlot {
    char* pszName;  // heap copy owned by the slot, or null
    HINI hini;      // 0: no profile open here
};

// Lowest slot whose name equals name[0..cbName) with only A-Z folded to
// a-z, or kProfileSlots when none. The caller holds the table lock.
int PrfFindSlot(const char* name, size_t cbName);

// Closes every profile still open, in slot order; called by the exit routine.
// Takes only a short lock, so it cannot hang behind a call stuck in the OS.
// Afterwards no call opens a profile again.
void PrfCloseAll();

// In a forked child, from the package's fork handler: the locks and busy
// marks that threads of the parent held are made fresh; the open profiles
// stay. A slot that a parent's call was closing or flushing is left
// name-only, its handle closed. No allocation and no waiting.
void PrfAfterForkChild();
// Around a fork, from the package's fork handler: the table lock is held
// across it, so that the child's table is whole.
void PrfForkPrepare();
void PrfForkParent();

// Tests only (no other thread in the package): forget the table, releasing
// the name copies; read a slot; make the nth name copy from now on fail;
// have a routine run inside each call while it works on its slot outside
// the table lock (null: none).
void PrfTestReset();
// The lifecycle row of the steps above: fork prepare, parent and child,
// PrfCloseAll at the end, PrfTestReset.
extern const LifecycleRow kProfilesRow;
PrfSlot PrfTestSlot(int i);
void PrfTestFailCopy(unsigned nth);
void PrfTestSetCallHook(void (*pfn)(int slot));
