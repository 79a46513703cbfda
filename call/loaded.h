// Whether the package is loaded: set by the module entry, read by every
// exported function before it touches anything.
#pragma once

#include <atomic>

enum PackageLoadState : int { kPackageNotLoaded, kPackageLoaded, kPackageRefused };

extern std::atomic<int> g_packageLoadState;

inline void PackageSetLoadState(PackageLoadState state) {
    g_packageLoadState.store(state, std::memory_order_release);
}

// False until a load has succeeded, and for good after a refused one: every
// exported function then answers 40 and touches nothing, since the loader
// here cannot refuse a library once its constructor runs.
inline bool PackageLoaded() {
    return g_packageLoadState.load(std::memory_order_acquire) == kPackageLoaded;
}
