// A session's server in this process: the package loaded, then serving.
#pragma once

// Loads the package's state into this process and starts serving on
// listenFd (bound and listening). stoppable: clients may ask it to stop
// (else such a request is refused). False when the package cannot load.
bool SessionServerStart(int listenFd, bool stoppable);
