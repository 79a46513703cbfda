// The fork steps' hand-over between the package's fork handlers and every
// call's entry. The C library may drop the package's fork handlers while a
// fork runs them (a fork during exit(), as the library's end unregisters
// them): a child that then got no child step finds its parent's pid noted
// here at its first call, and runs the steps then.
#pragma once

// From the prepare handler: this process is forking.
void CallForkNoted();
// From the parent and child handlers, once their steps ran.
void CallForkDone();
// The child steps a late child runs (set by the package at its load).
void CallForkSetChildSteps(void (*steps)());

// In a forked child whose child steps did not run: runs them; the first
// caller does, any other waits until it has. Nothing otherwise.
void CallForkCheck();
