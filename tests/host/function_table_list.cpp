// Prints the names of the package's table of exported functions, one a line,
// for the check that the library exports exactly these.
#include <cstdio>

#include "package/frame.h"

int main() {
    for (int i = 0; i < kExportedFunctionCount; ++i) std::printf("%s\n", kExportedFunctions[i].name);
    return 0;
}
