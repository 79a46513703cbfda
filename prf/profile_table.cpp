// Stand-in until the profile table lands: argument counts are checked, no
// profile is ever opened.
#include "prf/profile_table.h"

#include "frame/frame.h"
#include "frame/result_string.h"

void PrfCloseAll() {}

APIRET ZodErPrfOpen(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING pResult) {
    if (!PackageLoaded()) return RC_BADCALL;
    // The count is tested first, since argv[0] exists only with an argument given.
    if (argc != 1 || argv[0].strlength == 0) {
        ResultSetError(pResult);
        return RC_BADCALL;
    }
    // An empty result with RC_OK reports a well-formed call that opened nothing.
    ResultSetEmpty(pResult);
    return RC_OK;
}

APIRET ZodErPrfClose(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING pResult) {
    if (!PackageLoaded()) return RC_BADCALL;
    // Emptied before the count is judged, so a wrong count too returns an empty result, unlike the
    // open's error result.
    ResultSetEmpty(pResult);
    return argc == 1 ? RC_OK : RC_BADCALL;
}

APIRET ZodErPrfFlush(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING pResult) {
    if (!PackageLoaded()) return RC_BADCALL;
    ResultSetEmpty(pResult);
    return argc == 1 ? RC_OK : RC_BADCALL;
}

void PrfTestReset() {}
