// The closer: a thread that closes the descriptors the session server
// got from its clients. A close can block (a passed socket lingering on
// unsent data, or a connection whose unread bytes carry such descriptors),
// so none of them is closed on the loop's thread.
#pragma once

// Starts the thread; false when it cannot.
bool CloserStart();
// Queues fd to be closed. The queue holds as many as the process may have
// open, so it fills only if the limit is raised later; a descriptor that
// finds it full is left open.
void CloseLater(int fd);
