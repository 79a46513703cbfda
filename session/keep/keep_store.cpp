// The store of a durable session: SQLite in WAL mode, one row a variable.
#include "session/keep/keep_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>
#include <unordered_set>

#include "platform/os_syscall.h"

namespace {

// The file's marks: PRAGMA application_id ("ZODK") and user_version (the
// layout of the tables below).
constexpr int kApplicationId = 0x5A4F444B;
constexpr int kFormatVersion = 1;
// The WAL is cut back to this after a checkpoint has emptied it.
constexpr long long kWalKeepBytes = 64ll << 20;

constexpr const char* kSchema =
    "CREATE TABLE vars(id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, state INTEGER NOT NULL,"
    " size INTEGER NOT NULL, crc INTEGER NOT NULL, head BLOB NOT NULL);"
    "CREATE TABLE more(id INTEGER NOT NULL, seq INTEGER NOT NULL, part BLOB NOT NULL, PRIMARY KEY(id, seq));";

enum Stmt {
    kStBegin,
    kStCommit,
    kStRollback,
    kStUpsert,
    kStDropParts,
    kStAddPart,
    kStDropName,
    kStIdOf,
    kStDropRangeParts,
    kStDropRange,
    kStDropFromParts,
    kStDropFrom,
    kStLookup,
    kStParts,
    kStCount
};
const char* const kStmtText[kStCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO vars(name, state, size, crc, head) VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(name) DO UPDATE SET"
    " state = excluded.state, size = excluded.size, crc = excluded.crc, head = excluded.head RETURNING id",
    "DELETE FROM more WHERE id = ?1",
    "INSERT INTO more(id, seq, part) VALUES(?1, ?2, ?3)",
    "DELETE FROM vars WHERE name = ?1",
    "SELECT id FROM vars WHERE name = ?1",
    "DELETE FROM more WHERE id IN (SELECT id FROM vars WHERE name >= ?1 AND name < ?2)",
    "DELETE FROM vars WHERE name >= ?1 AND name < ?2",
    "DELETE FROM more WHERE id IN (SELECT id FROM vars WHERE name >= ?1)",
    "DELETE FROM vars WHERE name >= ?1",
    "SELECT id, state, size, crc, head FROM vars WHERE name = ?1",
    "SELECT part FROM more WHERE id = ?1 ORDER BY seq",
};

enum RowState { kRowValue = 0, kRowDropped = 1 };

// SQLite's writes go through the layer's seam, and each thread remembers
// why its last one failed (SQLite's own error keeps no errno for a write).
thread_local int t_writeErrno = 0;
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PWriteFn)(int, const void*, size_t, off_t);

ssize_t SqlWrite(int fd, const void* buf, size_t n) {
    ssize_t r = os::Write(fd, buf, n);
    if (r < 0) t_writeErrno = errno;
    return r;
}

ssize_t SqlPWrite(int fd, const void* buf, size_t n, off_t at) {
    ssize_t r = os::PWrite(fd, buf, n, at);
    if (r < 0) t_writeErrno = errno;
    return r;
}

void InstallWrites() {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(SqlWrite));
    vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(SqlPWrite));
    vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(SqlPWrite));
}

}  // namespace

struct KeepStore {
    char path[4096];
    char walPath[4096 + 8];
    KeepOptions opt;
    int lockFd;
    sqlite3* db;
    sqlite3_stmt* st[kStCount];
    bool inTurn;
    bool readOnly;
    char reason[kKeepMessageMax];
    char roMessage[kKeepMessageMax + 4200];

    // The store's thread and what it shares with the recording one.
    pthread_t thread;
    bool threadStarted;
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_cond_t idle;  // the thread has nothing left to do
    bool working;
    bool stop;
    bool wantCheckpoint;
    bool unsynced;            // a commit since the WAL was last made durable
    struct timespec dueSync;  // by when (--sync second)
    bool threadFailed;        // its checkpoint or sync failed: the store is read-only
    char threadReason[kKeepMessageMax];
    sqlite3* kdb;  // the thread's connection (checkpoints)
    int walFd;     // the WAL, for --sync second
};

namespace {

void Say(char* msg, size_t cb, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Say(char* msg, size_t cb, const char* fmt, ...) {
    if (msg == nullptr || cb == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, cb, fmt, ap);
    va_end(ap);
}

// A name for a message: at most 40 bytes, others than printable ASCII as '?'.
void NameForMessage(const char* name, size_t n, char* out, size_t cb) {
    size_t k = 0;
    for (size_t i = 0; i < n && k + 4 < cb && i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        out[k++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (n > 40 && k + 4 < cb) out[k++] = '.', out[k++] = '.', out[k++] = '.';
    out[k] = '\0';
}

uint32_t RowCrc(int state, const char* name, size_t nameLen, const void* value, size_t valueLen) {
    unsigned char head[9];
    head[0] = static_cast<unsigned char>(state);
    uint64_t n = nameLen;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(n >> (8 * i));
    uint32_t crc = KeepCrc(0, head, sizeof head);
    crc = KeepCrc(crc, name, nameLen);
    return KeepCrc(crc, value, valueLen);
}

// Why a call of SQLite failed, for the read-only message.
void Cause(sqlite3* db, int rc, char* out, size_t cb) {
    int err = t_writeErrno != 0 ? t_writeErrno : sqlite3_system_errno(db);
    if (rc == SQLITE_FULL || err == ENOSPC) {
        Say(out, cb, "the disk is full (%s)", std::strerror(ENOSPC));
    } else if (err == EFBIG) {
        Say(out, cb, "the file may grow no larger (%s)", std::strerror(EFBIG));
    } else if (err != 0) {
        Say(out, cb, "a write failed (%s: %s)", sqlite3_errstr(rc), std::strerror(err));
    } else {
        Say(out, cb, "%s", sqlite3_errmsg(db));
    }
}

void EnterReadOnly(KeepStore* ks, const char* cause) {
    if (!ks->readOnly) {
        ks->readOnly = true;
        Say(ks->reason, sizeof ks->reason, "%s", cause);
        Say(ks->roMessage, sizeof ks->roMessage, "the store %s is read-only: %s", ks->path, cause);
    }
}

// A failed change or commit: the turn is undone in the file.
bool FailTurn(KeepStore* ks, int rc) {
    char cause[kKeepMessageMax];
    Cause(ks->db, rc, cause, sizeof cause);
    if (!sqlite3_get_autocommit(ks->db)) {
        sqlite3_step(ks->st[kStRollback]);
        sqlite3_reset(ks->st[kStRollback]);
    }
    ks->inTurn = false;
    EnterReadOnly(ks, cause);
    return false;
}

// Runs a statement without rows to the end.
int Run(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void Now(struct timespec* t) { clock_gettime(CLOCK_MONOTONIC, t); }

bool Before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void* KeeperMain(void* arg) {
    KeepStore* ks = static_cast<KeepStore*>(arg);
    pthread_mutex_lock(&ks->mu);
    while (!ks->stop) {
        struct timespec now;
        Now(&now);
        bool syncDue = ks->unsynced && !Before(now, ks->dueSync);
        if (!ks->wantCheckpoint && !syncDue) {
            if (!ks->unsynced) pthread_cond_broadcast(&ks->idle);
            if (ks->unsynced) {
                pthread_cond_timedwait(&ks->cv, &ks->mu, &ks->dueSync);
            } else {
                pthread_cond_wait(&ks->cv, &ks->mu);
            }
            continue;
        }
        bool checkpoint = ks->wantCheckpoint;
        ks->wantCheckpoint = false;
        if (syncDue) ks->unsynced = false;
        ks->working = true;
        pthread_mutex_unlock(&ks->mu);
        char cause[kKeepMessageMax] = "";
        if (syncDue && ks->walFd >= 0 && os::DataSync(ks->walFd) != 0) {
            Say(cause, sizeof cause, "the log could not be made durable (%s)", std::strerror(errno));
        }
        t_writeErrno = 0;
        if (checkpoint && cause[0] == '\0') {
            // PASSIVE: never waits for the recording thread, never holds it.
            int rc = sqlite3_wal_checkpoint_v2(ks->kdb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) Cause(ks->kdb, rc, cause, sizeof cause);
        }
        pthread_mutex_lock(&ks->mu);
        ks->working = false;
        if (cause[0] != '\0' && !ks->threadFailed) {
            ks->threadFailed = true;
            Say(ks->threadReason, sizeof ks->threadReason, "%s", cause);
        }
    }
    pthread_cond_broadcast(&ks->idle);
    pthread_mutex_unlock(&ks->mu);
    return nullptr;
}

int WalHook(void* arg, sqlite3*, const char*, int pages) {
    KeepStore* ks = static_cast<KeepStore*>(arg);
    bool signal = false;
    pthread_mutex_lock(&ks->mu);
    if (pages >= static_cast<int>(ks->opt.checkpointPages) && !ks->wantCheckpoint) {
        ks->wantCheckpoint = true;
        signal = true;
    }
    if (ks->opt.sync == kKeepSyncSecond && !ks->unsynced) {
        ks->unsynced = true;
        Now(&ks->dueSync);
        ks->dueSync.tv_sec += 1;
        signal = true;
    }
    pthread_mutex_unlock(&ks->mu);
    if (signal) pthread_cond_signal(&ks->cv);
    return SQLITE_OK;
}

// The store's thread found a failure: nothing more may be recorded.
bool ThreadFailed(KeepStore* ks) {
    pthread_mutex_lock(&ks->mu);
    bool failed = ks->threadFailed;
    char cause[kKeepMessageMax];
    if (failed) Say(cause, sizeof cause, "%s", ks->threadReason);
    pthread_mutex_unlock(&ks->mu);
    if (failed) {
        if (ks->inTurn && !sqlite3_get_autocommit(ks->db)) {
            sqlite3_step(ks->st[kStRollback]);
            sqlite3_reset(ks->st[kStRollback]);
        }
        ks->inTurn = false;
        EnterReadOnly(ks, cause);
    }
    return failed;
}

bool BeginTurn(KeepStore* ks) {
    if (ks->readOnly) return false;
    if (ThreadFailed(ks)) return false;
    if (ks->inTurn) return true;
    t_writeErrno = 0;
    int rc = Run(ks->st[kStBegin]);
    if (rc != SQLITE_OK) return FailTurn(ks, rc);
    ks->inTurn = true;
    return true;
}

// A file of this user's alone: a regular file, owned by the user, no rights
// for group or others.
bool OwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The directory of path: whoever else may write into it could replace the
// file between a check and a use.
bool DirectorySafe(const char* path, char* msg, size_t cb) {
    char dir[4096];
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        size_t n = static_cast<size_t>(slash - path);
        if (n >= sizeof dir) n = sizeof dir - 1;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    struct stat st;
    if (os::Stat(dir, &st) != 0) {
        Say(msg, cb, "the store %s cannot be opened: its directory %s: %s", path, dir, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
        Say(msg, cb,
            "the store %s lies in a directory that is not this user's alone (%s: owner, and no write for group "
            "or others, required)",
            path, dir);
        return false;
    }
    return true;
}

// path's companion (-wal, -shm), when there: this user's alone too.
bool CompanionSafe(const char* path, const char* suffix, char* msg, size_t cb) {
    char other[4096 + 8];
    std::snprintf(other, sizeof other, "%s%s", path, suffix);
    struct stat st;
    if (os::Lstat(other, &st) != 0) {
        if (errno == ENOENT) return true;
        Say(msg, cb, "the store %s cannot be opened: %s: %s", path, other, std::strerror(errno));
        return false;
    }
    if (!OwnFile(st)) {
        Say(msg, cb, "the store %s cannot be used: %s is not a file of this user's alone (owner and mode 0600 required)",
            path, other);
        return false;
    }
    return true;
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int PragmaInt(sqlite3* db, const char* sql, long long* out) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *out = sqlite3_column_int64(s, 0);
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_CORRUPT;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

// A damaged file's message, with the place as near as it is known: the
// page SQLite names, as a byte offset; the header; the list of tables;
// the index it names; the end of a file shorter than its header says; or
// else what was being read. fd: the store's own descriptor of the file
// (another one, closed, would drop SQLite's locks).
void Damaged(KeepStore* ks, const char* what, const char* reading, char* msg, size_t cb) {
    const char* path = ks->path;
    unsigned char head[100] = {};
    long long size = -1;
    struct stat st;
    if (os::Fstat(ks->lockFd, &st) == 0) size = st.st_size;
    if (pread(ks->lockFd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) std::memset(head, 0, sizeof head);
    long long pageSize = (head[16] << 8) | head[17];
    if (pageSize == 1) pageSize = 65536;
    long long pages = (static_cast<long long>(head[28]) << 24) | (head[29] << 16) | (head[30] << 8) | head[31];
    const char* page = nullptr;
    for (const char* p = what; *p != '\0' && page == nullptr; ++p)
        if (strncasecmp(p, "page ", 5) == 0 && p[5] >= '0' && p[5] <= '9') page = p;
    long long n = page != nullptr ? std::atoll(page + 5) : 0;
    const char* index = std::strstr(what, "index sqlite_autoindex_");
    long long root = 0;
    if (index != nullptr && ks->db != nullptr) {
        char name[64] = "";
        std::sscanf(index + 6, "%63[a-z_0-9]", name);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(ks->db, "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &s, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW) root = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    bool header = std::strstr(what, "not a database") != nullptr || std::strstr(what, "file format") != nullptr ||
                  std::strstr(what, "rootpage") != nullptr || std::strstr(what, "incremental_vacuum") != nullptr;
    bool schema = std::strstr(what, "schema") != nullptr || std::strstr(what, "no such") != nullptr ||
                  std::strstr(what, "no column") != nullptr;
    if (size >= 0 && size < 100) {
        Say(msg, cb, "the store %s is damaged at byte %lld: its header is cut short (%s)", path, size, what);
    } else if (pageSize >= 512 && pages > 0 && size >= 0 && size < pages * pageSize) {
        Say(msg, cb, "the store %s is damaged at byte %lld: it ends before its %lld pages of %lld bytes (%s)", path,
            size, pages, pageSize, what);
    } else if (n > 0 && pageSize >= 512) {
        Say(msg, cb, "the store %s is damaged at byte %lld (page %lld): %s", path, (n - 1) * pageSize, n, what);
    } else if (std::strstr(what, "freelist") != nullptr) {
        Say(msg, cb, "the store %s is damaged at byte 32 (its list of free pages): %s", path, what);
    } else if (header || pageSize < 512) {
        Say(msg, cb, "the store %s is damaged at byte 0 (its header, 100 bytes): %s", path, what);
    } else if (schema) {
        Say(msg, cb, "the store %s is damaged at byte 100 (its list of tables, in page 1): %s", path, what);
    } else if (root > 0) {
        Say(msg, cb, "the store %s is damaged at byte %lld (the index from page %lld): %s", path,
            (root - 1) * pageSize, root, what);
    } else {
        Say(msg, cb, "the store %s is damaged at a page SQLite does not name, met while reading %s: %s", path,
            reading, what);
    }
}

// The whole file: SQLite's own check of every page and index, the marks,
// and parts that belong to no variable.
bool CheckWhole(KeepStore* ks, char* msg, size_t cb) {
    long long app = 0, version = 0;
    int rc = PragmaInt(ks->db, "PRAGMA application_id", &app);
    if (rc == SQLITE_OK) rc = PragmaInt(ks->db, "PRAGMA user_version", &version);
    if (rc != SQLITE_OK) {
        Damaged(ks, sqlite3_errmsg(ks->db), "its header", msg, cb);
        return false;
    }
    if (app != kApplicationId) {
        Say(msg, cb, "the store %s is damaged at byte 68 (its mark): not a store of zoder-session", ks->path);
        return false;
    }
    if (version != kFormatVersion) {
        Say(msg, cb, "the store %s is damaged at byte 60 (its version): version %lld, this zoder-session reads %d",
            ks->path, version, kFormatVersion);
        return false;
    }
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(ks->db, "PRAGMA integrity_check(1)", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
        Damaged(ks, sqlite3_errmsg(ks->db), "its pages", msg, cb);
        sqlite3_finalize(s);
        return false;
    }
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (text == nullptr || std::strcmp(text, "ok") != 0) {
        char what[kKeepMessageMax];
        Say(what, sizeof what, "%s", text != nullptr ? text : "unreadable");
        for (char* p = what; *p != '\0'; ++p)
            if (*p == '\n') *p = ' ';
        Damaged(ks, what, "its pages", msg, cb);
        sqlite3_finalize(s);
        return false;
    }
    sqlite3_finalize(s);
    // The tables as this version makes them, to the letter.
    for (const char* table : {"vars", "more"}) {
        rc = sqlite3_prepare_v2(ks->db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", -1, &s,
                                nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
            rc = sqlite3_step(s);
        }
        const char* sql = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : nullptr;
        std::string want = std::string("CREATE TABLE ") + table + "(";
        const char* start = sql != nullptr ? std::strstr(kSchema, want.c_str()) : nullptr;
        const char* end = start != nullptr ? std::strchr(start, ';') : nullptr;
        bool same = end != nullptr && std::strlen(sql) == static_cast<size_t>(end - start) &&
                    std::strncmp(sql, start, static_cast<size_t>(end - start)) == 0;
        sqlite3_finalize(s);
        if (!same) {
            Say(msg, cb, "the store %s is damaged at byte 100 (its list of tables, in page 1): the table %s is not as made",
                ks->path, table);
            return false;
        }
    }
    long long orphans = 0;
    rc = PragmaInt(ks->db, "SELECT count(*) FROM more WHERE id NOT IN (SELECT id FROM vars)", &orphans);
    if (rc != SQLITE_OK || orphans != 0) {
        if (rc != SQLITE_OK) {
            Damaged(ks, sqlite3_errmsg(ks->db), "the parts of values", msg, cb);
        } else {
            Say(msg, cb, "the store %s is damaged at the parts of values: %lld belong to no variable", ks->path, orphans);
        }
        return false;
    }
    return true;
}

bool PrepareAll(KeepStore* ks) {
    for (int i = 0; i < kStCount; ++i) {
        if (sqlite3_prepare_v3(ks->db, kStmtText[i], -1, SQLITE_PREPARE_PERSISTENT, &ks->st[i], nullptr) != SQLITE_OK)
            return false;
    }
    return true;
}

void Free(KeepStore* ks) {
    if (ks->threadStarted) {
        pthread_mutex_lock(&ks->mu);
        ks->stop = true;
        pthread_mutex_unlock(&ks->mu);
        pthread_cond_signal(&ks->cv);
        pthread_join(ks->thread, nullptr);
    }
    if (ks->kdb != nullptr) sqlite3_close(ks->kdb);
    for (int i = 0; i < kStCount; ++i) sqlite3_finalize(ks->st[i]);
    // The last connection's close checkpoints the WAL and removes it.
    if (ks->db != nullptr) sqlite3_close(ks->db);
    if (ks->walFd >= 0) close(ks->walFd);
    // Only now: closing a descriptor of the file drops the process's locks
    // on it, SQLite's too.
    if (ks->lockFd >= 0) close(ks->lockFd);
    pthread_cond_destroy(&ks->cv);
    pthread_cond_destroy(&ks->idle);
    pthread_mutex_destroy(&ks->mu);
    delete ks;
}

// The value's parts after the head, in order, appended to *out; false when
// one is missing or the sizes disagree.
bool ReadParts(KeepStore* ks, sqlite3_int64 id, uint64_t size, std::string* out) {
    sqlite3_stmt* s = ks->st[kStParts];
    sqlite3_bind_int64(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 0));
        if (out->size() + n > size) break;
        const void* p = sqlite3_column_blob(s, 0);
        if (n > 0) out->append(static_cast<const char*>(p), n);
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE && out->size() == size;
}

}  // namespace

bool KeepSyncParse(const char* text, KeepSync* out) {
    if (text == nullptr) return false;
    if (std::strcmp(text, "always") == 0) return *out = kKeepSyncAlways, true;
    if (std::strcmp(text, "second") == 0) return *out = kKeepSyncSecond, true;
    if (std::strcmp(text, "never") == 0) return *out = kKeepSyncNever, true;
    return false;
}

const char* KeepSyncName(KeepSync sync) {
    switch (sync) {
    case kKeepSyncAlways: return "always";
    case kKeepSyncSecond: return "second";
    default: return "never";
    }
}

KeepStore* KeepOpen(const char* path, const KeepOptions& opt, char* msg, size_t cb) {
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof(KeepStore::path)) {
        Say(msg, cb, "the store's file name is empty or too long");
        return nullptr;
    }
    if (opt.chunk == 0 || opt.chunk > 1000000000ull) {
        Say(msg, cb, "the store's part size must be 1 to 1000000000 bytes");
        return nullptr;
    }
    if (!DirectorySafe(path, msg, cb)) return nullptr;
    KeepStore* ks = new (std::nothrow) KeepStore();
    if (ks == nullptr) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, std::strerror(ENOMEM));
        return nullptr;
    }
    std::snprintf(ks->path, sizeof ks->path, "%s", path);
    std::snprintf(ks->walPath, sizeof ks->walPath, "%s-wal", path);
    ks->opt = opt;
    ks->lockFd = -1;
    ks->walFd = -1;
    pthread_mutex_init(&ks->mu, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&ks->cv, &ca);
    pthread_cond_init(&ks->idle, &ca);
    pthread_condattr_destroy(&ca);

    // A write past RLIMIT_FSIZE is to fail with EFBIG, not end the server.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    os::SignalAction(SIGXFSZ, &ign, nullptr);

    static pthread_once_t writesOnce = PTHREAD_ONCE_INIT;
    pthread_once(&writesOnce, InstallWrites);
    t_writeErrno = 0;

    bool made = false;
    ks->lockFd = os::Open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (ks->lockFd < 0 && errno == ENOENT) {
        ks->lockFd = os::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = ks->lockFd >= 0;
    }
    if (ks->lockFd < 0) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, std::strerror(errno));
        Free(ks);
        return nullptr;
    }
    struct stat st;
    if (os::Fstat(ks->lockFd, &st) != 0) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, std::strerror(errno));
        Free(ks);
        return nullptr;
    }
    if (!OwnFile(st)) {
        Say(msg, cb, "the store %s is not a file of this user's alone (owner and mode 0600 required)", path);
        Free(ks);
        return nullptr;
    }
    if (os::Flock(ks->lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            Say(msg, cb, "the store %s is kept by another server (it is locked)", path);
        } else {
            Say(msg, cb, "the store %s cannot be locked: %s", path, std::strerror(errno));
        }
        Free(ks);
        return nullptr;
    }
    if (!made && st.st_size == 0) {
        Say(msg, cb, "the store %s is damaged at byte 0: it is empty (a store that was never begun: remove it to begin anew)",
            path);
        Free(ks);
        return nullptr;
    }
    if (!CompanionSafe(path, "-wal", msg, cb) || !CompanionSafe(path, "-shm", msg, cb)) {
        Free(ks);
        return nullptr;
    }

    int rc = sqlite3_open_v2(path, &ks->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, ks->db != nullptr ? sqlite3_errmsg(ks->db) : "no memory");
        Free(ks);
        return nullptr;
    }
    sqlite3_extended_result_codes(ks->db, 0);
    sqlite3_busy_timeout(ks->db, 1000);
    if (made) {
        char setup[256];
        std::snprintf(setup, sizeof setup,
                      "PRAGMA journal_mode=WAL; PRAGMA application_id=%d; PRAGMA user_version=%d;", kApplicationId,
                      kFormatVersion);
        rc = Exec(ks->db, setup);
        if (rc == SQLITE_OK) {
            std::string all = std::string("BEGIN;") + kSchema + "COMMIT;";
            rc = Exec(ks->db, all.c_str());
        }
        if (rc != SQLITE_OK) {
            char cause[kKeepMessageMax];
            Cause(ks->db, rc, cause, sizeof cause);
            Say(msg, cb, "the store %s cannot be made: %s", path, cause);
            sqlite3_close(ks->db);
            ks->db = nullptr;
            unlink(path);
            Free(ks);
            return nullptr;
        }
    } else {
        long long app = 0;
        rc = PragmaInt(ks->db, "PRAGMA application_id", &app);
        if (rc != SQLITE_OK) {
            Damaged(ks, sqlite3_errmsg(ks->db), "its header", msg, cb);
            Free(ks);
            return nullptr;
        }
        if (!CheckWhole(ks, msg, cb)) {
            Free(ks);
            return nullptr;
        }
        char* err = nullptr;
        rc = sqlite3_exec(ks->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK) {
            Say(msg, cb, "the store %s cannot be opened: %s", path, sqlite3_errmsg(ks->db));
            Free(ks);
            return nullptr;
        }
    }
    char pragmas[256];
    std::snprintf(pragmas, sizeof pragmas, "PRAGMA synchronous=%s; PRAGMA journal_size_limit=%lld;",
                  opt.sync == kKeepSyncAlways ? "FULL" : "NORMAL", kWalKeepBytes);
    if (Exec(ks->db, pragmas) != SQLITE_OK || !PrepareAll(ks)) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, sqlite3_errmsg(ks->db));
        Free(ks);
        return nullptr;
    }

    // The store's thread: its own connection for checkpoints, and the WAL
    // (there since journal_mode=WAL) for the timed sync.
    rc = sqlite3_open_v2(path, &ks->kdb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = Exec(ks->kdb, "PRAGMA synchronous=NORMAL");
    if (rc != SQLITE_OK) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, ks->kdb != nullptr ? sqlite3_errmsg(ks->kdb) : "no memory");
        Free(ks);
        return nullptr;
    }
    if (opt.sync == kKeepSyncSecond) {
        // A read makes SQLite open the WAL if it has not yet.
        long long pages = 0;
        PragmaInt(ks->db, "PRAGMA page_count", &pages);
        ks->walFd = os::Open(ks->walPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (ks->walFd < 0) {
            Say(msg, cb, "the store %s cannot be opened: %s: %s", path, ks->walPath, std::strerror(errno));
            Free(ks);
            return nullptr;
        }
    }
    sqlite3_wal_hook(ks->db, WalHook, ks);
    int err = os::ThreadCreate(&ks->thread, KeeperMain, ks);
    if (err != 0) {
        Say(msg, cb, "the store %s cannot be opened: its thread: %s", path, std::strerror(err));
        Free(ks);
        return nullptr;
    }
    ks->threadStarted = true;
    return ks;
}

void KeepClose(KeepStore* ks) {
    if (ks == nullptr) return;
    if (ks->inTurn && !sqlite3_get_autocommit(ks->db)) {
        sqlite3_step(ks->st[kStRollback]);
        sqlite3_reset(ks->st[kStRollback]);
    }
    Free(ks);
}

bool KeepRestore(KeepStore* ks, KeepEntryFn fn, void* ctx, char* msg, size_t cb) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(ks->db, "SELECT id, name, state, size, crc, head FROM vars ORDER BY name", -1, &s,
                                nullptr);
    if (rc != SQLITE_OK) {
        Damaged(ks, sqlite3_errmsg(ks->db), "the variables", msg, cb);
        return false;
    }
    std::string value;
    bool ok = true;
    while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        sqlite3_int64 id = sqlite3_column_int64(s, 0);
        const char* name = static_cast<const char*>(sqlite3_column_blob(s, 1));
        size_t nameLen = static_cast<size_t>(sqlite3_column_bytes(s, 1));
        std::string nameCopy(name != nullptr ? name : "", nameLen);
        int state = sqlite3_column_int(s, 2);
        sqlite3_int64 size = sqlite3_column_int64(s, 3);
        uint32_t crc = static_cast<uint32_t>(sqlite3_column_int64(s, 4));
        const char* head = static_cast<const char*>(sqlite3_column_blob(s, 5));
        size_t headLen = static_cast<size_t>(sqlite3_column_bytes(s, 5));
        bool good = (state == kRowValue || state == kRowDropped) && size >= 0 &&
                    static_cast<uint64_t>(size) >= headLen && (state == kRowValue || size == 0);
        value.clear();
        if (good) {
            value.assign(head != nullptr ? head : "", headLen);
            if (static_cast<uint64_t>(size) > headLen) good = ReadParts(ks, id, static_cast<uint64_t>(size), &value);
        }
        if (good) good = RowCrc(state, nameCopy.data(), nameLen, value.data(), value.size()) == crc;
        if (!good) {
            char shown[64];
            NameForMessage(nameCopy.data(), nameLen, shown, sizeof shown);
            Say(msg, cb, "the store %s is damaged at the variable %s (row %lld): it fails its check", ks->path, shown,
                static_cast<long long>(id));
            ok = false;
            break;
        }
        if (!fn(ctx, nameCopy.data(), nameLen, value.data(), value.size(), state == kRowDropped)) {
            char shown[64];
            NameForMessage(nameCopy.data(), nameLen, shown, sizeof shown);
            Say(msg, cb, "the store %s: the variable %s (row %lld) could not be restored", ks->path, shown,
                static_cast<long long>(id));
            ok = false;
        }
    }
    if (ok && rc != SQLITE_DONE) {
        Damaged(ks, sqlite3_errmsg(ks->db), "the variables", msg, cb);
        ok = false;
    }
    sqlite3_finalize(s);
    return ok;
}

namespace {

bool Put(KeepStore* ks, int state, const char* name, size_t nameLen, const char* value, size_t valueLen) {
    if (!BeginTurn(ks)) return false;
    uint64_t chunk = ks->opt.chunk;
    size_t headLen = valueLen < chunk ? valueLen : static_cast<size_t>(chunk);
    uint32_t crc = RowCrc(state, name, nameLen, value, valueLen);
    sqlite3_stmt* s = ks->st[kStUpsert];
    static const char kNothing = 0;
    sqlite3_bind_blob64(s, 1, nameLen > 0 ? name : &kNothing, nameLen, SQLITE_STATIC);
    sqlite3_bind_int(s, 2, state);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(valueLen));
    sqlite3_bind_int64(s, 4, crc);
    sqlite3_bind_blob64(s, 5, headLen > 0 ? value : &kNothing, headLen, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_int64 id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    if (rc == SQLITE_ROW) rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) return FailTurn(ks, rc);
    s = ks->st[kStDropParts];
    sqlite3_bind_int64(s, 1, id);
    rc = Run(s);
    if (rc != SQLITE_OK) return FailTurn(ks, rc);
    size_t at = headLen;
    for (sqlite3_int64 seq = 1; at < valueLen; ++seq) {
        size_t n = valueLen - at < chunk ? valueLen - at : static_cast<size_t>(chunk);
        s = ks->st[kStAddPart];
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, seq);
        sqlite3_bind_blob64(s, 3, value + at, n, SQLITE_STATIC);
        rc = Run(s);
        if (rc != SQLITE_OK) return FailTurn(ks, rc);
        at += n;
    }
    return true;
}

}  // namespace

bool KeepSet(KeepStore* ks, const char* name, size_t nameLen, const char* value, size_t valueLen) {
    return Put(ks, kRowValue, name, nameLen, value, valueLen);
}

bool KeepMarkDropped(KeepStore* ks, const char* name, size_t nameLen) {
    return Put(ks, kRowDropped, name, nameLen, nullptr, 0);
}

bool KeepDrop(KeepStore* ks, const char* name, size_t nameLen) {
    if (!BeginTurn(ks)) return false;
    static const char kNothing = 0;
    sqlite3_stmt* s = ks->st[kStIdOf];
    sqlite3_bind_blob64(s, 1, nameLen > 0 ? name : &kNothing, nameLen, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_int64 id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FailTurn(ks, rc);
    if (id < 0) return true;
    s = ks->st[kStDropParts];
    sqlite3_bind_int64(s, 1, id);
    rc = Run(s);
    if (rc != SQLITE_OK) return FailTurn(ks, rc);
    s = ks->st[kStDropName];
    sqlite3_bind_blob64(s, 1, nameLen > 0 ? name : &kNothing, nameLen, SQLITE_STATIC);
    rc = Run(s);
    return rc == SQLITE_OK ? true : FailTurn(ks, rc);
}

bool KeepDropPrefix(KeepStore* ks, const char* prefix, size_t prefixLen) {
    if (!BeginTurn(ks)) return false;
    // Names from prefix up to (not including) the prefix with its last byte
    // below 0xFF raised by one; none above when every byte is 0xFF.
    std::string upper(prefix, prefixLen);
    while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
    bool bounded = !upper.empty();
    if (bounded) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
    static const char kNothing = 0;
    for (int step = 0; step < 2; ++step) {
        sqlite3_stmt* s = ks->st[bounded ? (step == 0 ? kStDropRangeParts : kStDropRange)
                                         : (step == 0 ? kStDropFromParts : kStDropFrom)];
        sqlite3_bind_blob64(s, 1, prefixLen > 0 ? prefix : &kNothing, prefixLen, SQLITE_STATIC);
        if (bounded) sqlite3_bind_blob64(s, 2, upper.data(), upper.size(), SQLITE_STATIC);
        int rc = Run(s);
        if (rc != SQLITE_OK) return FailTurn(ks, rc);
    }
    return true;
}

bool KeepCommit(KeepStore* ks) {
    if (!ks->inTurn) return true;
    if (ThreadFailed(ks)) return false;
    int rc = Run(ks->st[kStCommit]);
    if (rc != SQLITE_OK) return FailTurn(ks, rc);
    ks->inTurn = false;
    return true;
}

bool KeepLookup(KeepStore* ks, const char* name, size_t nameLen, std::string* value, bool* found, bool* dropped) {
    static const char kNothing = 0;
    sqlite3_stmt* s = ks->st[kStLookup];
    sqlite3_bind_blob64(s, 1, nameLen > 0 ? name : &kNothing, nameLen, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    *found = rc == SQLITE_ROW;
    *dropped = false;
    value->clear();
    bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (rc == SQLITE_ROW) {
        sqlite3_int64 id = sqlite3_column_int64(s, 0);
        int state = sqlite3_column_int(s, 1);
        sqlite3_int64 size = sqlite3_column_int64(s, 2);
        uint32_t crc = static_cast<uint32_t>(sqlite3_column_int64(s, 3));
        const char* head = static_cast<const char*>(sqlite3_column_blob(s, 4));
        value->assign(head != nullptr ? head : "", static_cast<size_t>(sqlite3_column_bytes(s, 4)));
        *dropped = state == kRowDropped;
        sqlite3_reset(s);
        if (size >= 0 && static_cast<uint64_t>(size) > value->size())
            ok = ReadParts(ks, id, static_cast<uint64_t>(size), value);
        ok = ok && RowCrc(state, name, nameLen, value->data(), value->size()) == crc;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
}

void KeepInfoGet(KeepStore* ks, KeepInfo* info) {
    info->path = ks->path;
    info->bytes = 0;
    struct stat st;
    if (os::Stat(ks->path, &st) == 0) info->bytes += static_cast<uint64_t>(st.st_size);
    if (os::Stat(ks->walPath, &st) == 0) info->bytes += static_cast<uint64_t>(st.st_size);
    info->sync = ks->opt.sync;
    ThreadFailed(ks);
    info->readOnly = ks->readOnly;
    info->reason = ks->readOnly ? ks->reason : "";
}

void KeepTestSettle(KeepStore* ks) {
    pthread_mutex_lock(&ks->mu);
    while (!ks->stop && (ks->wantCheckpoint || ks->unsynced || ks->working)) pthread_cond_wait(&ks->idle, &ks->mu);
    pthread_mutex_unlock(&ks->mu);
}

bool KeepReadOnly(const KeepStore* ks) { return ks->readOnly; }

const char* KeepReadOnlyMessage(const KeepStore* ks) { return ks->readOnly ? ks->roMessage : ""; }

namespace {

struct RecoverScan {
    KeepStore* from;
    KeepStore* to;
    uint64_t kept;
    uint64_t lost;
    bool failed;
};

// Rows of the source in id order (forward or backward) until the first one
// SQLite cannot read: the rows on both sides of a damaged page.
void ScanRows(sqlite3* db, sqlite3_stmt* parts, RecoverScan* r, bool backward, std::unordered_set<long long>* ids) {
    sqlite3_stmt* s = nullptr;
    const char* sql = backward ? "SELECT id, name, state, size, crc, head FROM vars ORDER BY id DESC"
                               : "SELECT id, name, state, size, crc, head FROM vars ORDER BY id";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return;
    std::string value;
    while (!r->failed && sqlite3_step(s) == SQLITE_ROW) {
        sqlite3_int64 id = sqlite3_column_int64(s, 0);
        if (!ids->insert(id).second) {
            if (backward) break;  // met the forward scan
            continue;
        }
        const char* name = static_cast<const char*>(sqlite3_column_blob(s, 1));
        std::string nameCopy(name != nullptr ? name : "", static_cast<size_t>(sqlite3_column_bytes(s, 1)));
        int state = sqlite3_column_int(s, 2);
        sqlite3_int64 size = sqlite3_column_int64(s, 3);
        uint32_t crc = static_cast<uint32_t>(sqlite3_column_int64(s, 4));
        const char* head = static_cast<const char*>(sqlite3_column_blob(s, 5));
        value.assign(head != nullptr ? head : "", static_cast<size_t>(sqlite3_column_bytes(s, 5)));
        bool good = (state == kRowValue || state == kRowDropped) && size >= 0 &&
                    static_cast<uint64_t>(size) >= value.size();
        if (good && static_cast<uint64_t>(size) > value.size()) {
            sqlite3_bind_int64(parts, 1, id);
            int rc;
            while ((rc = sqlite3_step(parts)) == SQLITE_ROW && value.size() <= static_cast<uint64_t>(size)) {
                const char* p = static_cast<const char*>(sqlite3_column_blob(parts, 0));
                value.append(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(parts, 0)));
            }
            sqlite3_reset(parts);
            good = value.size() == static_cast<uint64_t>(size);
        }
        if (good) good = RowCrc(state, nameCopy.data(), nameCopy.size(), value.data(), value.size()) == crc;
        if (!good) {
            ++r->lost;
            continue;
        }
        bool put = state == kRowDropped ? KeepMarkDropped(r->to, nameCopy.data(), nameCopy.size())
                                        : KeepSet(r->to, nameCopy.data(), nameCopy.size(), value.data(), value.size());
        if (!put || ((r->kept + 1) % 1000 == 0 && !KeepCommit(r->to))) {
            r->failed = true;
            break;
        }
        ++r->kept;
    }
    sqlite3_finalize(s);
}

}  // namespace

bool KeepRecover(const char* from, const char* to, uint64_t* kept, uint64_t* lost, char* msg, size_t cb) {
    *kept = 0;
    *lost = 0;
    struct stat st;
    if (to == nullptr || os::Lstat(to, &st) == 0 || errno != ENOENT) {
        Say(msg, cb, "the new store %s must not exist yet", to != nullptr ? to : "");
        return false;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(from, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        Say(msg, cb, "the store %s cannot be read: %s", from, db != nullptr ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return false;
    }
    KeepOptions opt;
    opt.sync = kKeepSyncAlways;
    KeepStore* out = KeepOpen(to, opt, msg, cb);
    if (out == nullptr) {
        sqlite3_close(db);
        return false;
    }
    RecoverScan r = {};
    r.to = out;
    sqlite3_stmt* parts = nullptr;
    std::unordered_set<long long> ids;
    if (sqlite3_prepare_v2(db, "SELECT part FROM more WHERE id = ?1 ORDER BY seq", -1, &parts, nullptr) == SQLITE_OK) {
        ScanRows(db, parts, &r, false, &ids);
        ScanRows(db, parts, &r, true, &ids);
    } else {
        // Without the parts table only values of one part can be had.
        sqlite3_finalize(parts);
        parts = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 WHERE 0 = ?1", -1, &parts, nullptr) == SQLITE_OK) {
            ScanRows(db, parts, &r, false, &ids);
            ScanRows(db, parts, &r, true, &ids);
        }
    }
    sqlite3_finalize(parts);
    sqlite3_close(db);
    bool ok = !r.failed && KeepCommit(out);
    if (!ok) Say(msg, cb, "%s", KeepReadOnlyMessage(out));
    KeepClose(out);
    *kept = r.kept;
    *lost = r.lost;
    return ok;
}

// CRC-32C, by the processor's instruction where it has one.
namespace {

uint32_t g_crcTable[256];

void CrcTableInit() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        g_crcTable[i] = c;
    }
}

uint32_t CrcSoft(uint32_t crc, const unsigned char* p, size_t n) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, CrcTableInit);
    for (size_t i = 0; i < n; ++i) crc = g_crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t CrcHard(uint32_t crc, const unsigned char* p, size_t n) {
    uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        c = __builtin_ia32_crc32di(c, w);
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
    return c32;
}
#endif

}  // namespace

uint32_t KeepCrc(uint32_t crc, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    static const bool hard = __builtin_cpu_supports("sse4.2");
    crc = hard ? CrcHard(crc, p, n) : CrcSoft(crc, p, n);
#else
    crc = CrcSoft(crc, p, n);
#endif
    return ~crc;
}
