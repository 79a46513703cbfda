// The profile table: up to 15 profile files held open by file name.
#pragma once

#include "platform/os_types.h"

constexpr int kProfileSlots = 15;

// Closes every profile still open, in slot order; called by the exit routine.
void PrfCloseAll();
