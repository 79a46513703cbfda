// Where a session's socket lives, and which names a session may have.
#pragma once

#include <cstddef>

constexpr size_t kMaxSessionName = 32;

// A short word of letters, digits, '.', '_' and '-', not only dots.
bool SessionNameValid(const char* name);

enum SessionDirStatus {
    kDirOk,
    kDirMissing,   // not there (and not to be made)
    kDirUnsafe,    // another owner, wider rights than 0700, or not a directory
    kDirTooLong,   // the socket's path would not fit an address
    kDirFailed,    // could not be made
    kDirParentUnsafe,  // XDG_RUNTIME_DIR not ours, writable by others, or no directory
    kDirHomeUnsafe,    // the same of HOME
    kDirNoHome,        // neither XDG_RUNTIME_DIR nor HOME holds an absolute path
};

// The environment the package uses (ZODER_SESSION, XDG_RUNTIME_DIR, HOME),
// copied once: at the package's load, before any thread of the host can be
// changing it, and at a tool's start. Nothing else reads the environment.
void SessionEnvironmentRead();
// ZODER_SESSION as read (at most kSessionEnvMax bytes of it: a longer one
// is no name either), or nullptr when it was not set.
const char* SessionEnvironmentName();
constexpr size_t kSessionEnvMax = 4096;

// The user's directory of session sockets: $XDG_RUNTIME_DIR/zoder when that
// variable held an absolute path, else $HOME/.zoder (no other user can make
// that one first). Checked, and made with mode 0700 when create is set.
// When the path does not fit size, or without HOME, dir gets the path with
// the variable's name in it ("$HOME/.zoder"), for a message.
SessionDirStatus SessionDirectory(char* dir, size_t size, bool create);

// A directory SessionDirectory gave, checked again with its parent.
SessionDirStatus SessionDirectoryCheck(const char* dir);

// dir/NAME.sock and dir/NAME.lock; false when it does not fit an address of
// a Unix-domain socket.
bool SessionFilePath(const char* dir, const char* name, const char* suffix, char* out, size_t size);

const char* SessionDirMessage(SessionDirStatus status);
