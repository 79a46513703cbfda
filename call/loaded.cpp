/*
 * Holds the single load state every caller shares.
 */
#include "call/loaded.h"

// Constant-initialised, so valid before any constructor runs.
std::atomic<int> g_packageLoadState{kPackageNotLoaded};
