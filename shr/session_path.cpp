// Session names and the socket directory: no name can point the socket
// elsewhere, and a directory that others can enter is never used.
#include "shr/session_path.h"
#include "platform/os_syscall.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool SessionNameValid(const char* name) {
    if (name == nullptr) return false;
    size_t len = std::strlen(name);
    if (len == 0 || len > kMaxSessionName) return false;
    bool onlyDots = true;
    for (size_t i = 0; i < len; ++i) {
        char c = name[i];
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        if (!word && c != '.') return false;
        if (c != '.') onlyDots = false;
    }
    return !onlyDots;
}

namespace {

SessionDirStatus Check(const char* dir) {
    struct stat st;
    if (os::Lstat(dir, &st) != 0) return errno == ENOENT ? kDirMissing : kDirUnsafe;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return kDirUnsafe;
    return kDirOk;
}

// XDG_RUNTIME_DIR itself: whoever may write into it could swap our
// directory for one of theirs between a check and a use.
SessionDirStatus CheckParent(const char* dir) {
    char parent[sizeof(sockaddr_un::sun_path)];
    const char* slash = std::strrchr(dir, '/');
    size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - dir);
    if (n >= sizeof parent) return kDirTooLong;
    std::memcpy(parent, dir, n);
    parent[n] = '\0';
    if (n == 0) std::strcpy(parent, "/");
    struct stat st;
    if (os::Stat(parent, &st) != 0 && errno == ENOENT) return kDirMissing;
    if (os::Stat(parent, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)
        return kDirParentUnsafe;
    return kDirOk;
}

// /tmp/zoder-UID lies in a sticky /tmp: no parent check.
bool InTmp(const char* dir) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "/tmp/zoder-%lu", static_cast<unsigned long>(geteuid()));
    return std::strcmp(dir, tmp) == 0;
}

}  // namespace

SessionDirStatus SessionDirectoryCheck(const char* dir) {
    if (!InTmp(dir)) {
        SessionDirStatus parent = CheckParent(dir);
        if (parent != kDirOk) return parent;
    }
    return Check(dir);
}

SessionDirStatus SessionDirectory(char* dir, size_t size, bool create) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (runtime != nullptr && runtime[0] == '/')
        n = std::snprintf(dir, size, "%s/zoder", runtime);
    else
        n = std::snprintf(dir, size, "/tmp/zoder-%lu", static_cast<unsigned long>(geteuid()));
    // Room for "/NAME.sock" after it, in a socket address.
    if (n < 0 || static_cast<size_t>(n) >= size ||
        static_cast<size_t>(n) + 1 + kMaxSessionName + 5 >= sizeof(sockaddr_un::sun_path))
        return kDirTooLong;
    SessionDirStatus status = SessionDirectoryCheck(dir);
    if (status != kDirMissing || !create) return status;
    if (os::Mkdir(dir, 0700) != 0 && errno != EEXIST) return kDirFailed;
    return SessionDirectoryCheck(dir);  // made by us, or by someone just before us: checked either way
}

bool SessionFilePath(const char* dir, const char* name, const char* suffix, char* out, size_t size) {
    if (size > sizeof(sockaddr_un::sun_path)) size = sizeof(sockaddr_un::sun_path);
    int n = std::snprintf(out, size, "%s/%s%s", dir, name, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

const char* SessionDirMessage(SessionDirStatus status) {
    switch (status) {
    case kDirOk: return "ready";
    case kDirMissing: return "does not exist";
    case kDirUnsafe: return "is not a directory of this user's alone (owner and mode 0700 required)";
    case kDirTooLong: return "makes socket paths too long";
    case kDirParentUnsafe:
        return "lies in an XDG_RUNTIME_DIR that is not this user's alone (owner, and no write for group or others, required)";
    default: return "cannot be made";
    }
}
