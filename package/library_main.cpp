// Ties the module entry to the shared library's load and unload. Linked into
// libzoder.so only; the library is marked resident (-z nodelete) because its
// exit routine and its server thread run its code until the process ends.
#include "package/frame.h"

__attribute__((constructor)) static void LibraryLoaded() { ModuleEntry(0, 0); }

__attribute__((destructor)) static void LibraryUnloaded() { ModuleEntry(0, 1); }
