/*
 * Prepares the server, enters the module, then serves; a failed step skips the rest.
 */
#include "package/session_start.h"

#include "package/frame.h"
#include "session/server/server.h"

bool SessionServerStart(int listenFd, bool stoppable) {
    return SessionServerPrepare(listenFd, stoppable) && ModuleEntry(0, 0) == 1 && SessionServerServe();
}
