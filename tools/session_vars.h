// zoder-session's commands on a session's variables: get, set, drop, list,
// dump and load.
#pragma once

// Whether verb is one of them.
bool SessionVarsVerb(const char* verb);

// Whether the verb's arguments are of its form (checked before any
// connection, so that a wrong use is told whether a session runs or not).
bool SessionVarsArgsFit(const char* verb, int argc, char** argv);

// Runs the verb with its arguments against the session whose socket is at
// socketPath; returns the exit status.
int SessionVarsMain(const char* socketPath, const char* session, const char* verb, int argc, char** argv);
