// A library whose end runs a host's routine. Loaded by a host after the
// package's library, it ends after that library's end (and the C
// library's), so the routine marks a point where the C library has dropped
// what the package's library registered (its fork handlers).
extern "C" {
__attribute__((visibility("default"))) void (*g_finiProbe)() = nullptr;
}

__attribute__((destructor)) static void FiniProbeEnds() {
    if (g_finiProbe != nullptr) g_finiProbe();
}
