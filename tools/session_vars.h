// zoder-session's commands on a session's variables: get, set, drop, list,
// dump and load.
#pragma once

// Whether verb is one of them.
bool SessionVarsVerb(const char* verb);

// Runs the verb with its arguments against the session whose socket is at
// socketPath; returns the exit status.
int SessionVarsMain(const char* socketPath, const char* session, const char* verb, int argc, char** argv);
