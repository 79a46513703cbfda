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
};

// The user's directory of session sockets: $XDG_RUNTIME_DIR/zoder when that
// variable holds an absolute path, else /tmp/zoder-UID. Checked, and made
// with mode 0700 when create is set. Reads the environment.
SessionDirStatus SessionDirectory(char* dir, size_t size, bool create);

// A directory SessionDirectory gave, checked again (with its parent when
// that is XDG_RUNTIME_DIR) without reading the environment.
SessionDirStatus SessionDirectoryCheck(const char* dir);

// dir/NAME.sock and dir/NAME.lock; false when it does not fit an address of
// a Unix-domain socket.
bool SessionFilePath(const char* dir, const char* name, const char* suffix, char* out, size_t size);

const char* SessionDirMessage(SessionDirStatus status);
