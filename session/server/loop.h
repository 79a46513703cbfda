// The session server's event loop: an epoll set of descriptors, each with
// its callback, one timer, and the work of a round, which the loop runs
// without knowing what it is. It spins while work is likely soon, looks at
// its descriptors now and then meanwhile, and sleeps once the work says it
// may. Only the loop's thread uses any of it.
#pragma once

#include <cstdint>

struct LoopFile;
typedef void (*LoopFileProc)(LoopFile* file, uint32_t events);
// A watched descriptor: embedded in what the callback needs to find.
struct LoopFile {
    int fd;
    LoopFileProc proc;
};

// The work the loop runs.
struct LoopWork {
    // A round's work, run first in every round; true when there was some.
    bool (*serve)();
    // Whether work waits now: asked again and again while the loop spins.
    bool (*pending)();
    // Before the loop sleeps; false when work came meanwhile after all.
    bool (*beforeSleep)();
    // After the round's requests were served and after its descriptors'
    // events: the answers held for the turn go out (null: none held).
    void (*endTurn)();
};

bool LoopInit();
// Watches f for events (EPOLLIN, EPOLLOUT); true also when it was already
// watched. Modify changes the events of one watched.
bool LoopAdd(LoopFile* f, uint32_t events);
bool LoopModify(LoopFile* f, uint32_t events);
// Stops watching f; a failure needs nothing more when the descriptor is
// about to end, which removes it.
void LoopRemove(LoopFile* f);
// The one timer: fn runs on the loop's thread once the monotonic clock has
// reached at, and again each round until it returns true.
void LoopTimerSet(uint64_t at, bool (*fn)());
// Whether the timer is set (its fn not yet done).
bool LoopTimerArmed();
// Runs the loop; never returns.
void LoopRun(const LoopWork& work);
