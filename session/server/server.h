// The server of a session: accepts connections on a listening socket,
// checks each peer, and executes the variable requests that arrive with the
// in-process calls' own steps, all in one loop on the variable server's
// thread.
#pragma once

// The two halves of SessionServerStart (package/session_start.h), around
// the package's load. Prepare: the loop, the closer and the listener on
// listenFd (bound and listening); stoppable: clients may ask it to stop
// (else such a request is refused). Serve: the variable server started
// with the loop on its thread. Each false when it cannot.
bool SessionServerPrepare(int listenFd, bool stoppable);
bool SessionServerServe();

// Blocks until a client has asked the server to stop, or the server can no
// longer serve.
void SessionServerAwaitStop();
