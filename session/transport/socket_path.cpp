// Session names and the socket directory: no name can point the socket
// elsewhere, and a directory that others can enter is never used.
#include "session/transport/socket_path.h"
#include "platform/os_syscall.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Letters are compared as ASCII ranges, so the locale has no say. Without a slash a name cannot
// leave its directory, and names of dots alone, such as "..", are refused while "a.b" passes.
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

constexpr char kRuntimeLeaf[] = "/zoder";
constexpr char kHomeLeaf[] = "/.zoder";
// Room for "/NAME.sock" after the directory, in a socket address; the
// message below says the figure.
constexpr size_t kMaxDirPath = sizeof(sockaddr_un::sun_path) - 1 - (1 + kMaxSessionName + 5);
// On Linux sun_path has 108 bytes: less the terminator, the slash, a name of 32 and the 5 of
// ".sock", 69 remain.
static_assert(kMaxDirPath == 69, "the too-long message states the limit");

// Lstat judges a symbolic link itself, so a link is refused even when it leads to a good
// directory. Any permission bit for group or others refuses it as well.
SessionDirStatus Check(const char* dir) {
    struct stat st;
    if (os::Lstat(dir, &st) != 0) return OsSysClassify(errno) == kSysMissing ? kDirMissing : kDirUnsafe;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return kDirUnsafe;
    return kDirOk;
}

// The directory's parent (XDG_RUNTIME_DIR or HOME): whoever may write into
// it could swap our directory for one of theirs between a check and a use.
SessionDirStatus CheckParent(const char* dir) {
    char parent[sizeof(sockaddr_un::sun_path)];
    const char* slash = std::strrchr(dir, '/');
    // "/run/user/1000/zoder" gives "/run/user/1000"; "/zoder" gives length 0, which becomes "/"
    // below.
    size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - dir);
    if (n >= sizeof parent) return kDirTooLong;
    std::memcpy(parent, dir, n);
    parent[n] = '\0';
    if (n == 0) std::strcpy(parent, "/");
    struct stat st;
    // Stat follows links here, so the parent itself may be one. A missing parent is told apart
    // from an unsafe one.
    if (os::Stat(parent, &st) != 0 && OsSysClassify(errno) == kSysMissing) return kDirMissing;
    // Root may own the parent, and others may read it but not write: 0755 passes, 0775 does not.
    // The last component tells which variable the path came from, and so which message fits.
    if (os::Stat(parent, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)
        return slash != nullptr && std::strcmp(slash, kHomeLeaf) == 0 ? kDirHomeUnsafe : kDirParentUnsafe;
    return kDirOk;
}

// A variable's value as read; longer ones than any path are only marked.
struct EnvCopy {
    bool set;
    bool tooLong;
    char text[kSessionEnvMax + 1];
};
// Filled by SessionEnvironmentRead and used by the functions below; a later change of the
// environment is not seen until it runs again.
EnvCopy g_envName = {};
EnvCopy g_envRuntime = {};
EnvCopy g_envHome = {};

// Copies at most kSessionEnvMax characters, leaving the last byte for the terminator. If the
// character after the copied ones is not the end, the value was longer. An unset variable leaves
// an empty text.
void Copy(EnvCopy* to, const char* var) {
    const char* value = std::getenv(var);
    to->set = value != nullptr;
    size_t n = 0;
    for (; value != nullptr && value[n] != '\0' && n < kSessionEnvMax; ++n) to->text[n] = value[n];
    to->text[n] = '\0';
    to->tooLong = value != nullptr && value[n] != '\0';
}

}  // namespace

// Has to run before SessionDirectory: until then all three count as unset, and the answer is
// kDirNoHome.
void SessionEnvironmentRead() {
    Copy(&g_envName, "ZODER_SESSION");
    Copy(&g_envRuntime, "XDG_RUNTIME_DIR");
    Copy(&g_envHome, "HOME");
}

// Null when the variable is unset, an empty string when it is set to nothing. The text is the
// static copy, overwritten by the next read.
const char* SessionEnvironmentName() { return g_envName.set ? g_envName.text : nullptr; }

// The parent comes first, because a verdict on the directory means little while someone else could
// replace it.
SessionDirStatus SessionDirectoryCheck(const char* dir) {
    SessionDirStatus parent = CheckParent(dir);
    if (parent != kDirOk) return parent;
    return Check(dir);
}

// Leaves in dir a text fit for a message even on failure: the real path where it fits, otherwise
// the variable's form, such as "$HOME/.zoder".
SessionDirStatus SessionDirectory(char* dir, size_t size, bool create) {
    const EnvCopy* base = &g_envRuntime;
    const char* var = "$XDG_RUNTIME_DIR";
    const char* leaf = kRuntimeLeaf;
    // An empty or relative value counts as none, so the choice falls to HOME.
    if (!base->set || base->text[0] != '/') {
        base = &g_envHome, var = "$HOME", leaf = kHomeLeaf;
        if (!base->set || base->text[0] != '/') {
            std::snprintf(dir, size, "%s%s", var, leaf);
            return kDirNoHome;
        }
    }
    int n = base->tooLong ? -1 : std::snprintf(dir, size, "%s%s", base->text, leaf);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        std::snprintf(dir, size, "%s%s", var, leaf);  // never a cut path
        return kDirTooLong;
    }
    // The path fits the caller's buffer but would leave too little room for a socket name: 69
    // characters pass, 70 do not.
    if (static_cast<size_t>(n) > kMaxDirPath) return kDirTooLong;
    SessionDirStatus status = SessionDirectoryCheck(dir);
    if (status != kDirMissing || !create) return status;
    // With a missing parent, this is where creation fails and kDirFailed results.
    if (os::Mkdir(dir, 0700) != 0 && OsSysClassify(errno) != kSysExists) return kDirFailed;
    return SessionDirectoryCheck(dir);  // made by us, or by someone just before us: checked either way
}

// The size is capped at a socket address's path, whatever the buffer holds. snprintf returns the
// length it wanted, so a result of size or more means the text was cut, and the answer is false.
bool SessionFilePath(const char* dir, const char* name, const char* suffix, char* out, size_t size) {
    if (size > sizeof(sockaddr_un::sun_path)) size = sizeof(sockaddr_un::sun_path);
    int n = std::snprintf(out, size, "%s/%s%s", dir, name, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Each text continues a sentence that begins with the directory's path. The default covers
// kDirFailed.
const char* SessionDirMessage(SessionDirStatus status) {
    switch (status) {
    case kDirOk: return "ready";
    case kDirMissing: return "does not exist";
    case kDirUnsafe: return "is not a directory of this user's alone (owner and mode 0700 required)";
    case kDirTooLong: return "makes socket paths too long (its path may be at most 69 characters)";
    case kDirParentUnsafe:
        return "lies in an XDG_RUNTIME_DIR that is not this user's alone (owner, and no write for group or others, required)";
    case kDirHomeUnsafe:
        return "lies in a HOME that is not this user's alone (owner, and no write for group or others, required)";
    case kDirNoHome: return "cannot be found: neither XDG_RUNTIME_DIR nor HOME holds an absolute path";
    default: return "cannot be made";
    }
}
