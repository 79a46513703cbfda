// The session server's records into its store, on the pool's thread.
#include "session/server/keeping.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "session/keep/keep_store.h"
#include "session/server/name_index.h"
#include "session/server/shell_requests.h"
#include "session/wire/frame.h"
#include "session/wire/shell_request.h"

namespace {

KeepStore* g_store = nullptr;
bool g_live = false;  // after the restore: changes are recorded
bool g_dirty = false;
bool g_failed = false;  // a record failed: the turn cannot be committed
char g_restoreFailure[kKeepMessageMax] = "";

// What the pool held, before the turn changed it, for one name or (stem) a
// whole stem: put back when the turn's commit fails.
struct Prior {
    std::string name;
    bool stem;
    std::vector<ShellEntry> entries;
};
std::vector<Prior>* g_prior = nullptr;

void Mark(bool recorded) {
    g_dirty = true;
    if (!recorded) g_failed = true;
}

bool RestoreOne(void* ctx, const char* name, size_t nameLen, const char* value, size_t valueLen, bool dropped,
                bool stem) {
    (void)ctx;
    ShellEntry e;
    e.kind = stem ? kEntryStem : dropped ? kEntryDropped : kEntryVariable;
    e.name.assign(name, nameLen);
    e.value.assign(value, valueLen);
    return ShellApply(e);
}

}  // namespace

void KeepingUse(KeepStore* ks) { g_store = ks; }
bool KeepingOn() { return g_store != nullptr; }
const char* KeepingRestoreFailure() { return g_restoreFailure; }

bool KeepingRestore(char* msg, size_t cb) {
    if (g_store == nullptr) return true;
    g_prior = new (std::nothrow) std::vector<Prior>;
    bool ok = g_prior != nullptr && KeepRestore(g_store, RestoreOne, nullptr, msg, cb);
    if (!ok && g_prior == nullptr) std::snprintf(msg, cb, "no memory to restore the store");
    if (!ok) std::snprintf(g_restoreFailure, sizeof g_restoreFailure, "%s", msg);
    g_live = ok;
    return ok;
}

void KeepingBefore(const std::string& derived, bool stem, const char* name, size_t nameLength) {
    if (!g_live) return;
    try {
        g_prior->push_back(Prior{derived, stem, {}});
        if (stem || name == nullptr) {
            ShellSnapshot(derived, stem, &g_prior->back().entries);
            return;
        }
        // One trip: the caller's name reaches the same variable.
        ShellEntry e{kEntryVariable, derived, std::string()};
        ULONG rc = PoolFetch(name, nameLength, &e.value);
        if ((rc & (kPoolFailed | RXSHV_NEWV)) == 0) g_prior->back().entries.push_back(std::move(e));
    } catch (...) {
        g_failed = true;  // cannot be put back: not committed either
    }
}

void KeepingSet(const std::string& derived, bool stem, const char* value, size_t valueLength) {
    if (!g_live) return;
    if (stem) {
        Mark(KeepDropPrefix(g_store, derived.data(), derived.size()) &&
             KeepSetStem(g_store, derived.data(), derived.size(), value, valueLength));
        // The compounds the index still holds have the new value in the pool.
        for (auto it = IndexNames().lower_bound(IndexKey(derived, 0));
             it != IndexNames().end() && it->first.compare(0, derived.size(), derived) == 0; ++it)
            if (it->second == kEntryVariable)
                Mark(KeepSet(g_store, it->first.data(), it->first.size(), value, valueLength));
        return;
    }
    Mark(KeepSet(g_store, derived.data(), derived.size(), value, valueLength));
}

void KeepingDrop(const std::string& derived, bool stem, bool dropped) {
    if (!g_live) return;
    if (stem)
        Mark(KeepDropPrefix(g_store, derived.data(), derived.size()));
    else if (dropped)
        Mark(KeepMarkDropped(g_store, derived.data(), derived.size()));
    else
        Mark(KeepDrop(g_store, derived.data(), derived.size()));
}

bool KeepingDirty() { return g_dirty; }

const char* KeepingReadOnly() {
    if (g_store == nullptr || !KeepReadOnly(g_store)) return nullptr;
    return KeepReadOnlyMessage(g_store);
}

bool KeepingCommit() {
    if (!g_dirty) return true;
    g_dirty = false;
    bool ok = !g_failed && KeepCommit(g_store);
    if (!ok && !KeepReadOnly(g_store)) KeepCommit(g_store);  // a failed record has made it read-only already
    g_failed = false;
    if (!ok) {
        // The pool back to what the store kept: the turn's names, newest
        // change undone first.
        g_live = false;
        for (auto it = g_prior->rbegin(); it != g_prior->rend(); ++it) ShellPutBack(it->name, it->stem, it->entries);
        g_live = true;
    }
    g_prior->clear();
    return ok;
}

void KeepingStatus(char* out, size_t cb) {
    KeepInfo info;
    KeepInfoGet(g_store, &info);
    std::snprintf(out, cb, "%llu %s %s%s%s", static_cast<unsigned long long>(info.bytes), KeepSyncName(info.sync),
                  info.path, info.readOnly ? "\n" : "", info.readOnly ? info.reason : "");
}
