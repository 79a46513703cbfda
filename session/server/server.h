// The server of a session: accepts connections on a listening socket,
// checks each peer, and executes the variable requests that arrive with the
// in-process calls' own steps, all in one loop on the variable server's
// thread.
#pragma once

// Loads the package's state into this process and starts serving on
// listenFd (bound and listening). stoppable: clients may ask it to stop
// (else such a request is refused). False when the package cannot load.
bool SessionServerStart(int listenFd, bool stoppable);

// Blocks until a client has asked the server to stop, or the server can no
// longer serve.
void SessionServerAwaitStop();
