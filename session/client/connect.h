// A connection to a session's server: made within the session bound, and
// only to a server of this user's.
#pragma once

#include <sys/types.h>

enum SessionConnectEnd {
    kConnectOk,
    kConnectNoSocket,    // no socket could be made (errno says why)
    kConnectNotRunning,  // nothing listens at the path, or it is no socket
    kConnectNoAnswer,    // a listener that took no connection within the bound
    kConnectNotOurs,     // the listener runs as another user
    kConnectFailed,      // made, but its bounds could not be set
};

// Connects to the session socket at path. A full listen queue (the server
// behind with accepting) is tried again until the session bound has
// passed. The peer must run as this user (SO_PEERCRED) unless anyPeer (a
// test that stands in for another user's client). The connection is then
// blocking, each of its sends and receives bounded by the session bound,
// and its send buffer holds a frame of the bound. *fd: the connection, -1
// unless kConnectOk; *peerPid (when given): with kConnectOk, the server's
// pid.
SessionConnectEnd SessionConnect(const char* path, bool anyPeer, int* fd, pid_t* peerPid);
