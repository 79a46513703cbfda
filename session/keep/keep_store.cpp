// The store of a durable session: a log of whole turns, compacted by the
// store's own thread.
#include "session/keep/keep_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/os_clock.h"
#include "platform/os_syscall.h"
#include "platform/test_control.h"
#include "platform/byte_order.h"
#include "platform/rexx_binding.h"

namespace {

constexpr char kMagic[8] = {'Z', 'O', 'D', 'K', 'E', 'E', 'P', '\n'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderSize = 32;  // mark, version, 16 zero bytes, CRC of the rest
constexpr size_t kHeadSize = 24;    // of a record

enum RecordKind : unsigned char {
    kRecSet = 1,
    kRecMarkDropped = 2,
    kRecDrop = 3,
    kRecDropPrefix = 4,
    kRecCommit = 5,
    kRecSetStem = 6,  // a stem's default
};

bool KindKnown(unsigned char k) { return k >= kRecSet && k <= kRecSetStem; }

// A value at least this long is written at once, not gathered with the
// turn's other records.
constexpr size_t kDirectWrite = 1 << 20;
// A compaction's catching up ends when what is left to copy is this small;
// that last part is copied while the recording thread waits.
constexpr uint64_t kCatchUpEnough = 256 * 1024;

void Say(char* msg, size_t cb, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Say(char* msg, size_t cb, const char* fmt, ...) {
    if (msg == nullptr || cb == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, cb, fmt, ap);
    va_end(ap);
}

void MakeHeader(unsigned char* h) {
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h, kMagic, sizeof kMagic);
    PutU32(h + 8, kFormatVersion);
    PutU32(h + 28, KeepCrc(0, h, 28));
}

// A record's head: kind, CRC of name and value, lengths, CRC of the head.
void MakeHead(unsigned char* h, RecordKind kind, const char* name, uint64_t nameLen, const char* value,
              uint32_t valueLen) {
    std::memset(h, 0, kHeadSize);
    h[0] = kind;
    uint32_t crc = KeepCrc(KeepCrc(0, name, nameLen), value, valueLen);
    PutU32(h + 4, crc);
    PutU64(h + 8, nameLen);
    PutU32(h + 16, valueLen);
    PutU32(h + 20, KeepCrc(0, h, 20));
}

bool AllZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Writes all of n bytes at `at`; false with errno.
bool WriteAll(int fd, const void* buf, size_t n, uint64_t at) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        size_t step = n < (1u << 30) ? n : (1u << 30);
        ssize_t w = os::WriteAt(fd, p, step, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w, at += static_cast<uint64_t>(w), n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads all of n bytes at `at`; false with errno (0 at the end of the file).
bool ReadAll(int fd, void* buf, size_t n, uint64_t at) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        size_t step = n < (1u << 30) ? n : (1u << 30);
        ssize_t r = os::ReadAt(fd, p, step, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = 0;
            return false;
        }
        p += r, at += static_cast<uint64_t>(r), n -= static_cast<size_t>(r);
    }
    return true;
}

// Copies [from, from + n) of one file to `at` in another.
bool CopyRange(int src, uint64_t from, uint64_t n, int dst, uint64_t at) {
    std::vector<char> buf(n < (4u << 20) ? static_cast<size_t>(n) : (4u << 20));
    while (n > 0) {
        size_t step = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        if (!ReadAll(src, buf.data(), step, from) || !WriteAll(dst, buf.data(), step, at)) {
            if (errno == 0) errno = EIO;
            return false;
        }
        from += step, at += step, n -= step;
    }
    return true;
}

// The store's lock: an open file description's write lock on the whole
// file (it goes with the descriptor that took it, and no other
// descriptor's close drops it).
int LockFile(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return os::FileLock(fd, F_OFD_SETLK, &fl);
}

// What a read of the log found.
struct Scan {
    uint64_t goodEnd = kHeaderSize;  // just after the last whole turn
    uint64_t records = 0;
    bool damaged = false;
    uint64_t damageAt = 0;
    char why[160] = "";
};

// A variable in a restored state: where its record is, and (when asked
// for) its value.
struct Item {
    bool dropped;
    uint64_t at;   // the record's start
    uint64_t len;  // the record's length, head included
    std::string value;
};
// By name, bytes compared as unsigned; at one name a stem's default (0)
// before the compound of the empty tail (1). A name sorts before the
// names it begins, so a stem's default comes before its compounds.
typedef std::pair<std::string, int> ItemKey;
typedef std::map<ItemKey, Item> ItemMap;

struct Op {
    RecordKind kind;
    std::string name;
    Item item;
};

void Apply(ItemMap* state, std::vector<Op>* ops) {
    for (Op& op : *ops) {
        switch (op.kind) {
        case kRecSetStem: (*state)[ItemKey(op.name, 0)] = std::move(op.item); break;
        case kRecSet:
        case kRecMarkDropped: (*state)[ItemKey(op.name, 1)] = std::move(op.item); break;
        case kRecDrop: state->erase(ItemKey(op.name, 1)); break;
        case kRecDropPrefix: {
            auto it = state->lower_bound(ItemKey(op.name, 0));
            while (it != state->end() && it->first.first.compare(0, op.name.size(), op.name) == 0)
                it = state->erase(it);
            break;
        }
        default: break;
        }
    }
    ops->clear();
}

// Whether a commit record with a good head comes after `at`, the heads
// read one after another.
bool CommitFollows(int fd, uint64_t at, uint64_t size) {
    while (at + kHeadSize <= size) {
        unsigned char h[kHeadSize];
        if (!ReadAll(fd, h, kHeadSize, at) || GetU32(h + 20) != KeepCrc(0, h, 20)) return false;
        if (h[0] == kRecCommit) return true;
        at += kHeadSize + GetU64(h + 8) + GetU32(h + 16);
    }
    return false;
}

// Reads the log of fd from `from` to `size`, applying each whole turn to
// *state (values too when withValues). A turn cut off by the end of the
// file is torn, not damage: a head that the file's end cuts, a record
// that runs past the end, zeros from within a head to the end (a file
// system that gave the length before the data), or a record that fails
// its check with no commit after it. Anything else that
// fails its check is damage at the record's start.
Scan ReadLog(int fd, uint64_t from, uint64_t size, bool withValues, ItemMap* state) {
    Scan scan;
    scan.goodEnd = from;
    std::vector<Op> turn;
    uint64_t at = from;
    std::string name;
    std::string value;
    while (at < size) {
        unsigned char h[kHeadSize];
        uint64_t left = size - at;
        size_t got = left < kHeadSize ? static_cast<size_t>(left) : kHeadSize;
        if (!ReadAll(fd, h, got, at)) {
            scan.damaged = true, scan.damageAt = at;
            Say(scan.why, sizeof scan.why, "it cannot be read (%s)", std::strerror(errno != 0 ? errno : EIO));
            return scan;
        }
        if (got < kHeadSize) break;  // a head cut by the end: torn
        bool headGood = GetU32(h + 20) == KeepCrc(0, h, 20) && h[1] == 0 && h[2] == 0 && h[3] == 0 &&
                        KindKnown(h[0]);
        uint64_t nameLen = GetU64(h + 8);
        uint64_t valueLen = GetU32(h + 16);
        if (headGood && (nameLen > kPoolMaxLength || valueLen > kPoolMaxLength)) headGood = false;
        if (headGood && h[0] == kRecCommit && (nameLen != 0 || valueLen != 0)) headGood = false;
        if (!headGood) {
            // Zeros from within the head to the end: a torn end (blocks the
            // file system had not written read as zeros).
            bool zeros = h[kHeadSize - 1] == 0;
            std::vector<unsigned char> rest(64 * 1024);
            for (uint64_t p = at + kHeadSize; zeros && p < size;) {
                size_t n = size - p < rest.size() ? static_cast<size_t>(size - p) : rest.size();
                zeros = ReadAll(fd, rest.data(), n, p) && AllZero(rest.data(), n);
                p += n;
            }
            if (zeros) break;
            scan.damaged = true, scan.damageAt = at;
            Say(scan.why, sizeof scan.why, "the head of a record fails its check");
            return scan;
        }
        uint64_t len = kHeadSize + nameLen + valueLen;
        if (len > size - at) break;  // runs past the end: torn
        RecordKind kind = static_cast<RecordKind>(h[0]);
        if (kind == kRecCommit) {
            Apply(state, &turn);
            at += len;
            scan.goodEnd = at;
            ++scan.records;
            continue;
        }
        name.resize(static_cast<size_t>(nameLen));
        bool ok = nameLen == 0 || ReadAll(fd, &name[0], name.size(), at + kHeadSize);
        uint32_t crc = KeepCrc(0, name.data(), name.size());
        bool readValue = withValues || valueLen <= 4096;
        if (ok && readValue) {
            value.resize(static_cast<size_t>(valueLen));
            ok = valueLen == 0 || ReadAll(fd, &value[0], value.size(), at + kHeadSize + nameLen);
            crc = KeepCrc(crc, value.data(), value.size());
        } else if (ok) {
            // The value's CRC without keeping it.
            std::vector<char> buf(1 << 20);
            for (uint64_t p = 0; ok && p < valueLen;) {
                size_t n = valueLen - p < buf.size() ? static_cast<size_t>(valueLen - p) : buf.size();
                ok = ReadAll(fd, buf.data(), n, at + kHeadSize + nameLen + p);
                crc = KeepCrc(crc, buf.data(), n);
                p += n;
            }
            value.clear();
        }
        if (!ok) {
            scan.damaged = true, scan.damageAt = at;
            Say(scan.why, sizeof scan.why, "a record cannot be read (%s)", std::strerror(errno != 0 ? errno : EIO));
            return scan;
        }
        if (crc != GetU32(h + 4)) {
            // Damage, unless no commit follows: then it is the torn last
            // turn, whose pages the file system had not all written.
            if (!CommitFollows(fd, at + len, size)) break;
            scan.damaged = true, scan.damageAt = at;
            Say(scan.why, sizeof scan.why, "a record's name or value fails its check");
            return scan;
        }
        Op op;
        op.kind = kind;
        op.name = name;
        op.item.dropped = kind == kRecMarkDropped;
        op.item.at = at;
        op.item.len = len;
        if (withValues && (kind == kRecSet || kind == kRecSetStem)) op.item.value.swap(value);
        turn.push_back(std::move(op));
        at += len;
        ++scan.records;
    }
    return scan;
}

}  // namespace

struct KeepStore {
    char path[4096];
    char compactPath[4096 + 16];
    KeepOptions opt;
    int fd;  // the log, locked; replaced by a compaction, under mu
    uint64_t end;  // where the next turn goes
    std::atomic<uint64_t> committedEnd;  // what the store's thread may copy
    uint64_t turnStart;
    bool inTurn;
    std::string turn;  // the turn's records not yet written
    bool readOnly;
    char reason[kKeepMessageMax];
    char roMessage[kKeepMessageMax + 4200];
    ItemMap restored;  // from the open to the restore

    // The store's thread and what it shares with the recording one. mu is
    // held by the recording thread for the length of a turn.
    pthread_t thread;
    bool threadStarted;
    pthread_mutex_t mu;
    pthread_mutex_t state;  // the fields below
    pthread_cond_t cv;
    pthread_cond_t idle;
    bool stop;
    bool working;
    // Set under `state`; read without it on the recording thread's path,
    // which takes `state` only to signal (a thread woken on a condition
    // must take the lock again, and a loop of turns that takes it each
    // time would keep it from that).
    std::atomic<bool> wantCompact;
    std::atomic<bool> unsynced;  // a commit not yet made durable (--sync second)
    int64_t dueSync;  // by when, on OsNowNanos's clock
    std::atomic<bool> handover;  // the store's thread waits for mu: no new turn takes it first
    pthread_cond_t handed;
    std::atomic<bool> threadFailed;
    char threadReason[kKeepMessageMax];
    std::atomic<uint64_t> compactedSize;  // the log's size after the last compaction
    unsigned compactions;
};

namespace {

void Cause(int err, char* out, size_t cb) {
    if (err == ENOSPC) {
        Say(out, cb, "the disk is full (%s)", std::strerror(err));
    } else if (err == EFBIG) {
        Say(out, cb, "the file may grow no larger (%s)", std::strerror(err));
    } else {
        Say(out, cb, "a write failed (%s)", std::strerror(err != 0 ? err : EIO));
    }
}

void EnterReadOnly(KeepStore* ks, const char* cause) {
    if (ks->readOnly) return;
    ks->readOnly = true;
    Say(ks->reason, sizeof ks->reason, "%s", cause);
    Say(ks->roMessage, sizeof ks->roMessage, "the store %s is read-only: %s", ks->path, cause);
}

void EndTurn(KeepStore* ks) {
    ks->turn.clear();
    if (ks->inTurn) {
        ks->inTurn = false;
        pthread_mutex_unlock(&ks->mu);
    }
}

// A failed write: the turn is cut off the file again, and the store is
// read-only from now on.
bool FailTurn(KeepStore* ks, const char* cause) {
    if (ks->inTurn) {
        os::Ftruncate(ks->fd, static_cast<off_t>(ks->turnStart));
        ks->end = ks->turnStart;
    }
    EnterReadOnly(ks, cause);
    EndTurn(ks);
    return false;
}

bool FailWrite(KeepStore* ks, int err) {
    char cause[kKeepMessageMax];
    Cause(err, cause, sizeof cause);
    return FailTurn(ks, cause);
}

// The store's thread failed: nothing more may be recorded.
bool ThreadFailed(KeepStore* ks) {
    if (!ks->threadFailed.load()) return false;
    pthread_mutex_lock(&ks->state);
    bool failed = ks->threadFailed;
    char cause[kKeepMessageMax];
    if (failed) Say(cause, sizeof cause, "%s", ks->threadReason);
    pthread_mutex_unlock(&ks->state);
    if (failed && !ks->readOnly) {
        if (ks->inTurn) {
            FailTurn(ks, cause);
        } else {
            EnterReadOnly(ks, cause);
        }
    }
    return failed;
}

bool BeginTurn(KeepStore* ks) {
    if (ks->readOnly || ThreadFailed(ks)) return false;
    if (ks->inTurn) return true;
    // A compaction's last step goes first: a busy loop of turns would
    // otherwise take mu again and again before that thread runs.
    if (ks->handover.load()) {
        pthread_mutex_lock(&ks->state);
        while (ks->handover) pthread_cond_wait(&ks->handed, &ks->state);
        pthread_mutex_unlock(&ks->state);
    }
    pthread_mutex_lock(&ks->mu);
    ks->inTurn = true;
    ks->turnStart = ks->end;
    ks->turn.clear();
    return true;
}

// Writes the gathered records; false with errno.
bool Flush(KeepStore* ks) {
    if (ks->turn.empty()) return true;
    if (!WriteAll(ks->fd, ks->turn.data(), ks->turn.size(), ks->end)) return false;
    ks->end += ks->turn.size();
    ks->turn.clear();
    return true;
}

bool Record(KeepStore* ks, RecordKind kind, const char* name, size_t nameLen, const char* value, size_t valueLen) {
    if (!BeginTurn(ks)) return false;
    if (nameLen > kPoolMaxLength || valueLen > kPoolMaxLength) return FailWrite(ks, EINVAL);
    unsigned char h[kHeadSize];
    MakeHead(h, kind, name, nameLen, value, static_cast<uint32_t>(valueLen));
    if (nameLen + valueLen >= kDirectWrite) {
        // Written where it is, not copied into the turn.
        if (!Flush(ks) || !WriteAll(ks->fd, h, kHeadSize, ks->end) ||
            !WriteAll(ks->fd, name, nameLen, ks->end + kHeadSize) ||
            !WriteAll(ks->fd, value, valueLen, ks->end + kHeadSize + nameLen))
            return FailWrite(ks, errno);
        ks->end += kHeadSize + nameLen + valueLen;
        return true;
    }
    ks->turn.append(reinterpret_cast<const char*>(h), kHeadSize);
    ks->turn.append(name, nameLen);
    ks->turn.append(value, valueLen);
    return true;
}

void Signal(KeepStore* ks) { pthread_cond_signal(&ks->cv); }

// The directory of path, for the checks and the sync after a rename.
void DirectoryOf(const char* path, char* dir, size_t cb) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        Say(dir, cb, ".");
    } else if (slash == path) {
        Say(dir, cb, "/");
    } else {
        Say(dir, cb, "%.*s", static_cast<int>(slash - path), path);
    }
}

bool SyncDirectory(const char* path) {
    char dir[4096];
    DirectoryOf(path, dir, sizeof dir);
    int fd = os::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = os::DataSync(fd) == 0 || errno == EINVAL;
    os::Close(fd);
    return ok;
}

// The compaction: the live records of [header, E) copied into a new file,
// then what was committed meanwhile, then (with mu, the recording thread
// waiting) the last of it, a sync, and the rename over the log.
bool Compact(KeepStore* ks, char* cause, size_t cb) {
    uint64_t e = ks->committedEnd.load();
    ItemMap live;
    Scan scan = ReadLog(ks->fd, kHeaderSize, e, false, &live);
    if (scan.damaged) {
        Say(cause, cb, "the log cannot be compacted: at byte %llu %s", static_cast<unsigned long long>(scan.damageAt),
            scan.why);
        return false;
    }
    os::Unlink(ks->compactPath);
    int nfd = os::Open(ks->compactPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nfd < 0) {
        pthread_mutex_lock(&ks->state);
        ks->compactedSize = e;
        pthread_mutex_unlock(&ks->state);
        return true;
    }
    unsigned char header[kHeaderSize];
    MakeHeader(header);
    bool ok = WriteAll(nfd, header, kHeaderSize, 0);
    uint64_t at = kHeaderSize;
    for (auto it = live.begin(); ok && it != live.end(); ++it) {
        ok = CopyRange(ks->fd, it->second.at, it->second.len, nfd, at);
        at += it->second.len;
    }
    unsigned char commit[kHeadSize];
    MakeHead(commit, kRecCommit, nullptr, 0, nullptr, 0);
    if (ok) ok = WriteAll(nfd, commit, kHeadSize, at);
    at += kHeadSize;
    // Whole turns committed since e, copied as they are.
    for (int round = 0; ok && round < 8; ++round) {
        uint64_t now = ks->committedEnd.load();
        if (now - e <= kCatchUpEnough) break;
        ok = CopyRange(ks->fd, e, now - e, nfd, at);
        at += now - e;
        e = now;
    }
    if (ok) ok = os::DataSync(nfd) == 0;
    OsTestAt(OSPOINT_KeepCompacting, 0, 0);
    if (ok) {
        pthread_mutex_lock(&ks->state);
        ks->handover = true;
        pthread_mutex_unlock(&ks->state);
        pthread_mutex_lock(&ks->mu);
        uint64_t now = ks->committedEnd.load();
        ok = CopyRange(ks->fd, e, now - e, nfd, at);
        at += now - e;
        ok = ok && os::DataSync(nfd) == 0 && LockFile(nfd) == 0;
        if (ok) OsTestAt(OSPOINT_KeepCompacting, 0, 1);
        ok = ok && os::Rename(ks->compactPath, ks->path) == 0;
        if (ok) {
            OsTestAt(OSPOINT_KeepCompacting, 0, 2);
            // The old log's descriptor goes, and its lock with it: the name
            // now stands for the new one, locked.
            SyncDirectory(ks->path);
            os::Close(ks->fd);
            ks->fd = nfd;
            ks->end = at;
            ks->committedEnd.store(at);
            nfd = -1;
        }
        pthread_mutex_unlock(&ks->mu);
        pthread_mutex_lock(&ks->state);
        ks->handover = false;
        pthread_cond_broadcast(&ks->handed);
        pthread_mutex_unlock(&ks->state);
    }
    if (nfd >= 0) {
        // The log is as good as before; another try when it has doubled again.
        os::Close(nfd);
        os::Unlink(ks->compactPath);
        pthread_mutex_lock(&ks->state);
        ks->compactedSize = ks->committedEnd.load();
        pthread_mutex_unlock(&ks->state);
        return true;
    }
    pthread_mutex_lock(&ks->state);
    ks->compactedSize = at;
    ++ks->compactions;
    pthread_mutex_unlock(&ks->state);
    return true;
}

void* KeeperMain(void* arg) {
    KeepStore* ks = static_cast<KeepStore*>(arg);
    pthread_mutex_lock(&ks->state);
    while (!ks->stop) {
        bool syncDue = ks->unsynced && OsNowNanos() >= ks->dueSync;
        if (!ks->wantCompact && !syncDue) {
            if (!ks->unsynced) pthread_cond_broadcast(&ks->idle);
            if (ks->unsynced) {
                timespec due = OsTimespecFromNanos(ks->dueSync);
                pthread_cond_timedwait(&ks->cv, &ks->state, &due);
            } else {
                pthread_cond_wait(&ks->cv, &ks->state);
            }
            continue;
        }
        bool compact = ks->wantCompact;
        if (syncDue) ks->unsynced = false;
        ks->working = true;
        pthread_mutex_unlock(&ks->state);
        char cause[kKeepMessageMax] = "";
        // The descriptor changes only here (a compaction).
        if (syncDue && os::DataSync(ks->fd) != 0)
            Say(cause, sizeof cause, "the log could not be made durable (%s)", std::strerror(errno));
        if (compact && cause[0] == '\0') Compact(ks, cause, sizeof cause);
        pthread_mutex_lock(&ks->state);
        if (compact) ks->wantCompact = false;
        ks->working = false;
        if (cause[0] != '\0' && !ks->threadFailed) {
            ks->threadFailed = true;
            Say(ks->threadReason, sizeof ks->threadReason, "%s", cause);
        }
    }
    pthread_cond_broadcast(&ks->idle);
    pthread_mutex_unlock(&ks->state);
    return nullptr;
}

// After a commit: a sync within the second, a compaction when the log has
// doubled.
// end: the log's length at the commit (ks->end is the store's thread's
// too once mu is released).
void AfterCommit(KeepStore* ks, uint64_t end) {
    bool sync = ks->opt.sync == kKeepSyncSecond && !ks->unsynced.load();
    bool compact = !ks->wantCompact.load() && end > ks->opt.compactBytes && end > 2 * ks->compactedSize.load();
    if (!sync && !compact) return;
    pthread_mutex_lock(&ks->state);
    if (sync && !ks->unsynced) {
        ks->dueSync = OsDeadlineAfter(kOsNanosPerSecond);
        ks->unsynced = true;
    }
    if (compact) ks->wantCompact = true;
    pthread_mutex_unlock(&ks->state);
    Signal(ks);
}

bool OwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Whoever else may write into the file's directory could replace the file
// between a check and a use.
bool DirectorySafe(const char* path, char* msg, size_t cb) {
    char dir[4096];
    DirectoryOf(path, dir, sizeof dir);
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

void Free(KeepStore* ks) {
    if (ks->threadStarted) {
        pthread_mutex_lock(&ks->state);
        ks->stop = true;
        pthread_mutex_unlock(&ks->state);
        Signal(ks);
        pthread_join(ks->thread, nullptr);
    }
    if (ks->fd >= 0) os::Close(ks->fd);
    pthread_cond_destroy(&ks->cv);
    pthread_cond_destroy(&ks->idle);
    pthread_cond_destroy(&ks->handed);
    pthread_mutex_destroy(&ks->mu);
    pthread_mutex_destroy(&ks->state);
    delete ks;
}

KeepStore* NewStore(const char* path, const KeepOptions& opt) {
    KeepStore* ks = new (std::nothrow) KeepStore();
    if (ks == nullptr) return nullptr;
    Say(ks->path, sizeof ks->path, "%s", path);
    Say(ks->compactPath, sizeof ks->compactPath, "%s.compact", path);
    ks->opt = opt;
    ks->fd = -1;
    pthread_mutex_init(&ks->mu, nullptr);
    pthread_mutex_init(&ks->state, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&ks->cv, &ca);
    pthread_cond_init(&ks->idle, &ca);
    pthread_cond_init(&ks->handed, &ca);
    pthread_condattr_destroy(&ca);
    return ks;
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
    if (!DirectorySafe(path, msg, cb)) return nullptr;
    KeepStore* ks = NewStore(path, opt);
    if (ks == nullptr) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, std::strerror(ENOMEM));
        return nullptr;
    }
    // A write past RLIMIT_FSIZE is to fail with EFBIG, not end the server.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    os::SignalAction(SIGXFSZ, &ign, nullptr);

    bool made = false;
    ks->fd = os::Open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (ks->fd < 0 && errno == ENOENT) {
        ks->fd = os::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = ks->fd >= 0;
    }
    struct stat st;
    if (ks->fd < 0 || os::Fstat(ks->fd, &st) != 0) {
        Say(msg, cb, "the store %s cannot be opened: %s", path, std::strerror(errno));
        Free(ks);
        return nullptr;
    }
    if (!OwnFile(st)) {
        Say(msg, cb, "the store %s is not a file of this user's alone (owner and mode 0600 required)", path);
        Free(ks);
        return nullptr;
    }
    if (LockFile(ks->fd) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            Say(msg, cb, "the store %s is kept by another server (it is locked)", path);
        } else {
            Say(msg, cb, "the store %s cannot be locked: %s", path, std::strerror(errno));
        }
        Free(ks);
        return nullptr;
    }
    // The lock is ours: a compaction's leftover is no one's.
    os::Unlink(ks->compactPath);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (made) {
        unsigned char header[kHeaderSize];
        MakeHeader(header);
        if (!WriteAll(ks->fd, header, kHeaderSize, 0) || os::DataSync(ks->fd) != 0 || !SyncDirectory(path)) {
            char cause[kKeepMessageMax];
            Cause(errno, cause, sizeof cause);
            Say(msg, cb, "the store %s cannot be made: %s", path, cause);
            os::Unlink(path);
            Free(ks);
            return nullptr;
        }
        ks->end = kHeaderSize;
    } else {
        unsigned char header[kHeaderSize] = {};
        size_t got = size < kHeaderSize ? static_cast<size_t>(size) : kHeaderSize;
        if (got > 0 && !ReadAll(ks->fd, header, got, 0)) {
            Say(msg, cb, "the store %s cannot be read: %s", path, std::strerror(errno != 0 ? errno : EIO));
            Free(ks);
            return nullptr;
        }
        size_t markLen = got < sizeof kMagic ? got : sizeof kMagic;
        if (got == 0 || std::memcmp(header, kMagic, markLen) != 0) {
            Say(msg, cb, "the store %s is damaged at byte 0: it is not a store of zoder-session", path);
            Free(ks);
            return nullptr;
        }
        if (got < kHeaderSize || GetU32(header + 28) != KeepCrc(0, header, 28)) {
            Say(msg, cb, "the store %s is damaged at byte 0: its header is %s", path,
                got < kHeaderSize ? "cut short" : "not as written");
            Free(ks);
            return nullptr;
        }
        if (GetU32(header + 8) != kFormatVersion) {
            Say(msg, cb, "the store %s is of version %u; this zoder-session reads version %u", path,
                GetU32(header + 8), kFormatVersion);
            Free(ks);
            return nullptr;
        }
        Scan scan = ReadLog(ks->fd, kHeaderSize, size, true, &ks->restored);
        if (scan.damaged) {
            Say(msg, cb, "the store %s is damaged at byte %llu: %s", path,
                static_cast<unsigned long long>(scan.damageAt), scan.why);
            Free(ks);
            return nullptr;
        }
        // A torn last turn, never answered as done, is cut off.
        if (scan.goodEnd < size && os::Ftruncate(ks->fd, static_cast<off_t>(scan.goodEnd)) != 0) {
            Say(msg, cb, "the store %s cannot be opened: its torn end cannot be cut: %s", path, std::strerror(errno));
            Free(ks);
            return nullptr;
        }
        ks->end = scan.goodEnd;
    }
    ks->committedEnd.store(ks->end);
    // What a compaction would leave: the measure of the log's growth.
    uint64_t live = kHeaderSize + kHeadSize;
    for (const auto& e : ks->restored) live += e.second.len;
    ks->compactedSize = live;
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
    if (ks->inTurn) FailTurn(ks, "the store was closed during a turn");
    Free(ks);
}

bool KeepRestore(KeepStore* ks, KeepEntryFn fn, void* ctx, char* msg, size_t cb) {
    bool ok = true;
    for (auto it = ks->restored.begin(); it != ks->restored.end(); it = ks->restored.erase(it)) {
        const std::string& name = it->first.first;
        if (ok && !fn(ctx, name.data(), name.size(), it->second.value.data(), it->second.value.size(),
                      it->second.dropped, it->first.second == 0)) {
            Say(msg, cb, "the store %s: the variable at byte %llu could not be restored", ks->path,
                static_cast<unsigned long long>(it->second.at));
            ok = false;
        }
    }
    return ok;
}

bool KeepSet(KeepStore* ks, const char* name, size_t nameLen, const char* value, size_t valueLen) {
    return Record(ks, kRecSet, name, nameLen, value, valueLen);
}

bool KeepSetStem(KeepStore* ks, const char* stem, size_t stemLen, const char* value, size_t valueLen) {
    return Record(ks, kRecSetStem, stem, stemLen, value, valueLen);
}

bool KeepMarkDropped(KeepStore* ks, const char* name, size_t nameLen) {
    return Record(ks, kRecMarkDropped, name, nameLen, nullptr, 0);
}

bool KeepDrop(KeepStore* ks, const char* name, size_t nameLen) {
    return Record(ks, kRecDrop, name, nameLen, nullptr, 0);
}

bool KeepDropPrefix(KeepStore* ks, const char* prefix, size_t prefixLen) {
    return Record(ks, kRecDropPrefix, prefix, prefixLen, nullptr, 0);
}

bool KeepCommit(KeepStore* ks) {
    if (!ks->inTurn) return true;
    if (ThreadFailed(ks)) return false;
    unsigned char commit[kHeadSize];
    MakeHead(commit, kRecCommit, nullptr, 0, nullptr, 0);
    ks->turn.append(reinterpret_cast<const char*>(commit), kHeadSize);
    if (!Flush(ks)) return FailWrite(ks, errno);
    if (ks->opt.sync == kKeepSyncAlways && os::DataSync(ks->fd) != 0) {
        char cause[kKeepMessageMax];
        Say(cause, sizeof cause, "the log could not be made durable (%s)", std::strerror(errno));
        return FailTurn(ks, cause);
    }
    uint64_t end = ks->end;
    ks->committedEnd.store(end);
    EndTurn(ks);
    AfterCommit(ks, end);
    return true;
}

void KeepInfoGet(KeepStore* ks, KeepInfo* info) {
    ThreadFailed(ks);
    info->path = ks->path;
    info->bytes = ks->committedEnd.load();
    info->sync = ks->opt.sync;
    info->readOnly = ks->readOnly;
    info->reason = ks->readOnly ? ks->reason : "";
}

void KeepTestSettle(KeepStore* ks) {
    pthread_mutex_lock(&ks->state);
    while (!ks->stop && (ks->wantCompact || ks->unsynced || ks->working)) pthread_cond_wait(&ks->idle, &ks->state);
    pthread_mutex_unlock(&ks->state);
}

unsigned KeepTestCompactions(KeepStore* ks) {
    pthread_mutex_lock(&ks->state);
    unsigned n = ks->compactions;
    pthread_mutex_unlock(&ks->state);
    return n;
}

bool KeepReadOnly(const KeepStore* ks) { return ks->readOnly; }

const char* KeepReadOnlyMessage(const KeepStore* ks) { return ks->readOnly ? ks->roMessage : ""; }

bool KeepRecover(const char* from, const char* to, uint64_t* kept, uint64_t* lost, char* msg, size_t cb) {
    *kept = 0;
    *lost = 0;
    struct stat st;
    if (to == nullptr || os::Lstat(to, &st) == 0 || errno != ENOENT) {
        Say(msg, cb, "the new store %s must not exist yet", to != nullptr ? to : "");
        return false;
    }
    int fd = os::Open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 || os::Fstat(fd, &st) != 0) {
        Say(msg, cb, "the store %s cannot be read: %s", from, std::strerror(errno));
        if (fd >= 0) os::Close(fd);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Whole turns from the header on; past damage, the next place where a
    // record's head passes its check, and on from there.
    ItemMap state;
    uint64_t at = kHeaderSize;
    while (at < size) {
        Scan scan = ReadLog(fd, at, size, true, &state);
        *kept += scan.records;
        if (!scan.damaged) break;
        ++*lost;
        uint64_t next = scan.damageAt + 1;
        for (; next + kHeadSize <= size; ++next) {
            unsigned char h[kHeadSize];
            if (!ReadAll(fd, h, kHeadSize, next)) break;
            if (GetU32(h + 20) == KeepCrc(0, h, 20) && KindKnown(h[0])) break;
        }
        at = next;
        if (at + kHeadSize > size) break;
    }
    os::Close(fd);
    KeepOptions opt;
    KeepStore* out = KeepOpen(to, opt, msg, cb);
    if (out == nullptr) return false;
    bool ok = true;
    for (auto& e : state) {
        const std::string& n = e.first.first;
        const std::string& v = e.second.value;
        ok = e.first.second == 0 ? KeepSetStem(out, n.data(), n.size(), v.data(), v.size())
             : e.second.dropped  ? KeepMarkDropped(out, n.data(), n.size())
                                 : KeepSet(out, n.data(), n.size(), v.data(), v.size());
        if (!ok) break;
    }
    ok = ok && KeepCommit(out);
    if (!ok) Say(msg, cb, "%s", KeepReadOnlyMessage(out));
    KeepClose(out);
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
    if (n == 0) return crc;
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
