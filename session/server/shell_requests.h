// The shell's requests to a session server (zoder-session get, set, list,
// dump, load), served on the pool's thread: get and set with the flag the
// package's answer cannot show, walks over the name index in slices, and
// loads in batches.
#pragma once

#include <string>
#include <vector>

#include "platform/rexx_binding.h"

// The shell's kinds (kRequestVar, kRequestWalk, kRequestLoad): the answer
// in *result, in storage of the interpreter's when it is longer than the
// buffer the caller offered.
APIRET ShellExecute(unsigned kind, ULONG argc, PRXSTRING argv, PRXSTRING result);

// One variable as the index names it (name_index.h), with its value.
struct ShellEntry {
    unsigned char kind;
    std::string name;
    std::string value;
};
// Sets (or, kEntryDropped, drops) it as a load does, the index told;
// false when the pool refused it.
bool ShellApply(const ShellEntry& e);
// What the pool holds for a derived name (a stem: its default and all its
// names), and that put back in place of what it holds now.
void ShellSnapshot(const std::string& derived, bool stem, std::vector<ShellEntry>* out);
void ShellPutBack(const std::string& derived, bool stem, const std::vector<ShellEntry>& entries);
