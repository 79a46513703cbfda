// host.cpp: a program of your own that embeds Regina and uses the zoder
// package from two threads. Thread 1 sets a shared variable, thread 2,
// started after thread 1 has ended, reads it: the variables belong to the
// process, not to a program or a thread.
//
//   g++ -o host host.cpp -lregina -pthread
//   ./host
//
// Regina finds libzoder.so in its add-on directory, or in REGINA_ADDON_DIR.

#include <rexxsaa.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// The REXX program, held in memory: no file to look up. Registrations are
// per thread in Regina, so every run registers the functions itself.
const char kProgram[] =
    "parse arg thread\n"
    "loaded = RxFuncAdd('ZolLoadFuncs', 'zoder', 'ZolLoadFuncs')\n"
    "if loaded \\= 0 & loaded \\= 10 then do\n"
    "    say 'cannot load zoder:' RxFuncErrMsg()\n"
    "    exit 1\n"
    "end\n"
    "call ZolLoadFuncs\n"
    "if thread = 1 then do\n"
    "    call ZodErValue 'GREETING', 'hello from thread 1'\n"
    "    say 'thread 1 set GREETING'\n"
    "end\n"
    "else say 'thread' thread 'read:' ZodErValue('GREETING')\n"
    "return 0\n";

// One run of the program, a RexxStart of its own; returns 0 when the
// program ran and returned 0.
int RunProgram(const char* thread) {
    RXSTRING arg;
    MAKERXSTRING(arg, const_cast<char*>(thread), std::strlen(thread));
    RXSTRING source[2];
    MAKERXSTRING(source[0], const_cast<char*>(kProgram), sizeof kProgram - 1);
    MAKERXSTRING(source[1], nullptr, 0);  // Regina keeps its tokenised copy here
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    SHORT returnCode = 0;
    LONG rc = RexxStart(1, &arg, "host", source, nullptr, RXCOMMAND, nullptr, &returnCode, &result);
    if (result.strptr != nullptr && result.strptr != buffer) RexxFreeMemory(result.strptr);
    if (source[1].strptr != nullptr) RexxFreeMemory(source[1].strptr);
    if (rc != 0) {
        std::fprintf(stderr, "host: RexxStart returned %ld\n", static_cast<long>(rc));
        return 1;
    }
    return returnCode == 0 ? 0 : 1;
}

}  // namespace

int main() {
    int first = 1, second = 1;
    std::thread one([&] { first = RunProgram("1"); });
    one.join();
    std::thread two([&] { second = RunProgram("2"); });
    two.join();
    return first == 0 && second == 0 ? 0 : 1;
}
