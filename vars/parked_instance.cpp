/*
 * Runs a one-line in-memory program whose end calls the given exit, then frees what the
 * interpreter allocated.
 */
#include "vars/parked_instance.h"

APIRET ParkedInstanceRun(const char* exitName, const char* programName, LONG argc, PRXSTRING argv) {
    char text[] = "exit\r\n";
    RXSTRING instore[2];
    // The length leaves out the terminating NUL: 6 of the array's 7 bytes.
    MAKERXSTRING(instore[0], text, sizeof text - 1);
    // Empty on entry, so an image found here afterwards came from the interpreter and is freed
    // below.
    MAKERXSTRING(instore[1], nullptr, 0);
    RXSYSEXIT exits[2];
    exits[0].sysexit_name = const_cast<char*>(exitName);
    exits[0].sysexit_code = RXTER;
    exits[1].sysexit_name = nullptr;
    exits[1].sysexit_code = RXENDLST;
    SHORT programRc = 0;
    char resultBuffer[256];
    RXSTRING result;
    MAKERXSTRING(result, resultBuffer, sizeof resultBuffer);
    APIRET rc = RxiStart(argc, argv, programName, instore, nullptr, RXCOMMAND, exits, &programRc, &result);
    // A result too long for the buffer, and the program's tokenised image.
    if (result.strptr != nullptr && result.strptr != resultBuffer) RexxFreeMemory(result.strptr);
    if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
    return rc;
}
