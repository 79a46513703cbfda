// The lifecycle table. Each subsystem's steps are named here by their
// declarations only, so the frame includes none of the subsystems.
#include "package/lifecycle.h"

void OsAfterForkChild();
void FrameAfterForkChild();
void FrameAtExit();
void ProcessEndAfterForkChild();
void ServerAfterForkChild();
void CloseServer();
void ServerForkPrepare();
void ServerWatchEnd();
void SessionAfterForkChild();
void PrfForkPrepare();
void PrfForkParent();
void PrfAfterForkChild();
void PrfCloseAll();

const LifecycleEntry kLifecycle[] = {
    {"os layer", nullptr, nullptr, OsAfterForkChild, nullptr, nullptr, ""},
    {"frame", nullptr, nullptr, FrameAfterForkChild, FrameAtExit, nullptr, ""},
    {"process end", nullptr, nullptr, ProcessEndAfterForkChild, nullptr, nullptr, ""},
    {"variable server", ServerForkPrepare, nullptr, ServerAfterForkChild, CloseServer, ServerWatchEnd,
     "the server thread: started on first use, parked until the process ends"},
    {"session client", nullptr, nullptr, SessionAfterForkChild, nullptr, nullptr, ""},
    {"profiles", PrfForkPrepare, PrfForkParent, PrfAfterForkChild, PrfCloseAll, nullptr, ""},
};
const int kLifecycleCount = sizeof kLifecycle / sizeof kLifecycle[0];
