// zoder-session get/set/drop/list/dump/load: requests of the session
// protocol, sent over one connection of the command's own, each waiting at
// most the session bound for progress.
//
// Exit status: 0 done; 1 get: the variable has no value; 2 usage; 3 the
// session is not running or does not answer; 4 refused: a bad name, a
// value too long, a malformed dump, a load the pool refused in part;
// 5 dump: written whole, but the session changed while it was read.
#include "session/policy.h"
#include "tools/session_vars.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "platform/os_syscall.h"
#include "session/client/blocking_client.h"
#include "session/wire/frame.h"
#include "session/wire/request_head.h"
#include "session/wire/shell_request.h"

namespace {

constexpr int kDone = 0, kNoValue = 1, kUsage = 2, kNoSession = 3, kRefused = 4, kChanged = 5;
const char kDumpVersion[] = "zoder-session-dump 2";
// Still loaded: no stem lines, a stem's name on a var line is its default.
const char kDumpVersion1[] = "zoder-session-dump 1";

const char* g_session = "";

int Say(int status, const char* fmt, const char* what) {
    std::fprintf(stderr, "zoder-session: ");
    std::fprintf(stderr, fmt, what);
    std::fputc('\n', stderr);
    return status;
}

int Connect(const char* path, BlockingConnection* c) {
    SessionConnectEnd end = BlockingOpen(path, c, nullptr);
    if (end == kConnectOk) return kDone;
    if (end == kConnectNoSocket) return Say(kNoSession, "cannot make a socket: %s", std::strerror(errno));
    // A listener that took no connection within the bound does not answer.
    return Say(kNoSession, end == kConnectNoAnswer ? "session %s does not answer" : "session %s is not running",
               g_session);
}

// One request and its answer: rc and bytes. False, said once: the session
// did not answer within the bound, or closed.
bool Call(BlockingConnection* c, unsigned kind, ULONG argc, RXSTRING* argv, uint32_t* rc, std::string* answer) {
    if (c->lost) return false;
    if (BlockingCall(c, kind, argc, argv, kVarMaxAnswer, rc, answer)) return true;
    Say(kNoSession, "session %s does not answer", g_session);
    return false;
}

// A kRequestVar answer's flag: 0 after a message for one that is refused
// or says nothing.
char VarFlag(uint32_t rc, const std::string& answer, const char* name) {
    // This test must come before answer[0] is read as the flag. A nonzero result therefore tells
    // the caller that the answer holds at least one byte.
    if (rc == 0 && answer.empty()) {
        Say(kRefused, "session %s could not answer (out of memory); the call may have taken effect", g_session);
        return 0;
    }
    if (rc != 0 || answer[0] == kVarBadName) {
        Say(kRefused, "bad name '%s'", name);
        return 0;
    }
    return answer[0];
}

// Borrows p without copying: the bytes must stay in place until Call has sent them.
RXSTRING Arg(const char* p, size_t n) {
    RXSTRING r;
    MAKERXSTRING(r, const_cast<char*>(p), static_cast<ULONG>(n));
    return r;
}

// Reading standard input in bounded steps: what is held grows with the
// bytes that came, never by what a length only claims, and stops at the
// bound the caller gives.
enum ReadEnd { kReadOk, kReadFailed, kReadNoMemory };

// Appends up to n more bytes of f to *out, fewer only at its end.
ReadEnd ReadUpTo(FILE* f, uint64_t n, std::string* out) {
    char buf[65536];
    while (n > 0) {
        size_t want = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        size_t got = std::fread(buf, 1, want, f);
        try {
            out->append(buf, got);
        } catch (const std::exception&) {
            return kReadNoMemory;
        }
        n -= got;
        if (got < want) return std::ferror(f) ? kReadFailed : kReadOk;
    }
    return kReadOk;
}

// Appends a line of f, its newline included, of at most max bytes;
// *whole: it ended within them.
ReadEnd ReadLine(FILE* f, size_t max, std::string* out, bool* whole) {
    *whole = false;
    for (size_t i = 0; i < max; ++i) {
        int ch = std::getc(f);
        if (ch == EOF) return std::ferror(f) ? kReadFailed : kReadOk;
        try {
            out->push_back(static_cast<char>(ch));
        } catch (const std::exception&) {
            return kReadNoMemory;
        }
        if (ch == '\n') {
            *whole = true;
            return kReadOk;
        }
    }
    return kReadOk;
}

// The bytes a regular file still holds from where f stands; -1 when the
// input does not say (a pipe, a terminal).
long long InputLeft(FILE* f) {
    struct stat st;
    int fd = fileno(f);
    if (os::Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    off_t at = os::Seek(fd, 0, SEEK_CUR);
    return at >= 0 && at <= st.st_size ? static_cast<long long>(st.st_size - at) : -1;
}

// A name as list shows it: a byte that cannot stand on a line, and the
// backslash, escaped (\n, \t, \r, \\, else \xHH).
std::string Shown(const std::string& name) {
    std::string s;
    // unsigned char lets bytes from 0x80 up pass through as they are; where char is signed they
    // would be negative and fall under the 0x20 test. The bytes 'a', 0x01, '\' come out as
    // a\x01\\.
    for (unsigned char ch : name) {
        char hex[8];
        if (ch == '\\') s += "\\\\";
        else if (ch == '\n') s += "\\n";
        else if (ch == '\t') s += "\\t";
        else if (ch == '\r') s += "\\r";
        else if (ch < 0x20 || ch == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            s += hex;
        } else {
            s += static_cast<char>(ch);
        }
    }
    return s;
}

// The whole walk, slice by slice; each entry to visit. *changed: the
// session changed between slices. False: the session failed.
template <typename Visit>
int WalkAll(BlockingConnection* c, bool values, bool* changed, Visit visit) {
    std::string cursor;
    bool first = true;
    uint64_t generation = 0;
    *changed = false;
    for (;;) {
        char mode = values ? kWalkValues : kWalkNames;
        RXSTRING argv[2] = {first ? Arg(nullptr, 0) : Arg(cursor.data(), cursor.size()), Arg(&mode, 1)};
        uint32_t rc = 0;
        std::string answer;
        if (!Call(c, kRequestWalk, 2, argv, &rc, &answer)) return kNoSession;
        const auto* in = reinterpret_cast<const unsigned char*>(answer.data());
        WalkSliceHead head;
        if (rc != 0)
            return Say(kRefused, "session %s cannot walk its variables (it ran out of memory)", g_session);
        if (!WalkSliceHeadGet(in, answer.size(), &head))
            return Say(kNoSession, "session %s gave an answer that is not a slice", g_session);
        if (!first && head.generation != generation) *changed = true;
        generation = head.generation;
        first = false;
        size_t at = kWalkSliceHeadSize;
        VarEntry e;
        while (at < answer.size()) {
            size_t used = VarEntryNext(in + at, answer.size() - at, values, &e);
            if (used == 0) return Say(kNoSession, "session %s gave a malformed slice", g_session);
            visit(e);
            cursor.assign(1, static_cast<char>(e.kind));
            cursor.append(e.name, e.nameLength);
            at += used;
        }
        if (head.end) return kDone;
    }
}

int Get(BlockingConnection* c, int argc, char** argv) {
    bool newline = true;
    int i = 0;
    if (i < argc && std::strcmp(argv[i], "-n") == 0) {
        newline = false;
        ++i;
    }
    RXSTRING a[1] = {Arg(argv[i], std::strlen(argv[i]))};
    uint32_t rc = 0;
    std::string answer;
    if (!Call(c, kRequestVar, 1, a, &rc, &answer)) return kNoSession;
    char flag = VarFlag(rc, answer, argv[i]);
    if (flag == 0) return kRefused;
    if (flag == kVarNoValue) return kNoValue;
    std::fwrite(answer.data() + 1, 1, answer.size() - 1, stdout);
    if (newline) std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? kDone : Say(kRefused, "cannot write: %s", std::strerror(errno));
}

int Set(BlockingConnection* c, int argc, char** argv) {
    bool verbose = false;
    int i = 0;
    if (i < argc && std::strcmp(argv[i], "-v") == 0) {
        verbose = true;
        ++i;
    }
    std::string value;
    if (std::strcmp(argv[i + 1], "-") == 0) {
        // A file tells its size at once; else one byte past the limit is read.
        if (InputLeft(stdin) > static_cast<long long>(kVarMaxValue))
            return Say(kRefused, "value too long for '%s'", argv[i]);
        ReadEnd end = ReadUpTo(stdin, kVarMaxValue + 1, &value);
        if (end == kReadFailed) return Say(kRefused, "cannot read the value: %s", std::strerror(errno));
        if (end == kReadNoMemory) {
            std::fprintf(stderr, "zoder-session: value too long for '%s' (no memory for more than %zu bytes)\n",
                         argv[i], value.size());
            return kRefused;
        }
    } else {
        value = argv[i + 1];
    }
    if (value.size() > kVarMaxValue) return Say(kRefused, "value too long for '%s'", argv[i]);
    RXSTRING a[2] = {Arg(argv[i], std::strlen(argv[i])), Arg(value.data(), value.size())};
    uint32_t rc = 0;
    std::string answer;
    if (!Call(c, kRequestVar, 2, a, &rc, &answer)) return kNoSession;
    char flag = VarFlag(rc, answer, argv[i]);
    if (flag == 0) return kRefused;
    if (flag == kVarRefused && answer.size() > 1 && answer.compare(1, std::string::npos, "ERROR:") != 0)
        return Say(kRefused, "%s", ("the session refused the set of '" + std::string(argv[i]) + "': " + answer.substr(1)).c_str());
    if (flag == kVarRefused) return Say(kRefused, "the session refused the set of '%s'", argv[i]);
    if (verbose) std::puts(flag == kVarCreated ? "new" : "replaced");
    return kDone;
}

int Drop(BlockingConnection* c, int argc, char** argv) {
    int status = kDone;
    for (int i = 0; i < argc; ++i) {
        RXSTRING a[1] = {Arg(argv[i], std::strlen(argv[i]))};
        uint32_t rc = 0;
        std::string answer;
        // Asked first: a drop itself tells nothing of the name.
        if (!Call(c, kRequestVar, 1, a, &rc, &answer)) return kNoSession;
        if (VarFlag(rc, answer, argv[i]) == 0) {
            status = kRefused;
            continue;
        }
        if (!Call(c, kRequestDrop, 1, a, &rc, &answer)) return kNoSession;
        // A kept session that is read-only refuses it.
        if (rc != 0) status = Say(kRefused, "the session refused the drop of '%s' (see zoder-session status)", argv[i]);
    }
    return status;
}

int List(BlockingConnection* c, int argc, char** argv) {
    const char* pattern = argc == 1 ? argv[0] : nullptr;
    std::vector<std::string> names;
    bool changed = false;
    int status = WalkAll(c, false, &changed, [&](const VarEntry& e) {
        if (e.kind == kEntryDropped) return;  // no variable
        std::string shown = Shown(std::string(e.name, e.nameLength));
        if (pattern == nullptr || fnmatch(pattern, shown.c_str(), 0) == 0) names.push_back(shown);
    });
    if (status != kDone) return status;
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return std::fflush(stdout) == 0 ? kDone : Say(kRefused, "cannot write: %s", std::strerror(errno));
}

// Format: the version line, then per variable a line "var NAMELEN
// VALUELEN" (a stem's default: "stem NAMELEN VALUELEN"), the name's bytes
// and a newline, the value's bytes and a newline; per compound dropped
// under a stem's default "drop NAMELEN" and the name's bytes and a
// newline; last "end COUNT consistent" (no change while it was read) or
// "end COUNT changed".
int Dump(BlockingConnection* c, int, char**) {
    std::printf("%s\n", kDumpVersion);
    unsigned long long count = 0;
    bool changed = false;
    int status = WalkAll(c, true, &changed, [&](const VarEntry& e) {
        ++count;
        if (e.kind == kEntryDropped) {
            std::printf("drop %u\n", e.nameLength);
            std::fwrite(e.name, 1, e.nameLength, stdout);
            std::fputc('\n', stdout);
            return;
        }
        std::printf("%s %u %llu\n", e.kind == kEntryStem ? "stem" : "var", e.nameLength,
                    static_cast<unsigned long long>(e.valueLength));
        std::fwrite(e.name, 1, e.nameLength, stdout);
        std::fputc('\n', stdout);
        std::fwrite(e.value, 1, static_cast<size_t>(e.valueLength), stdout);
        std::fputc('\n', stdout);
    });
    if (status != kDone) return status;
    std::printf("end %llu %s\n", count, changed ? "changed" : "consistent");
    if (std::fflush(stdout) != 0) return Say(kRefused, "cannot write: %s", std::strerror(errno));
    if (changed) return Say(kChanged, "session %s changed during the dump: not a view of one moment", g_session);
    return kDone;
}

// A decimal of digits only, no leading zero, at most max.
bool Number(const std::string& s, size_t* at, char end, uint64_t max, uint64_t* v) {
    size_t i = *at;
    uint64_t n = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits == 1 && n == 0) return false;
        auto d = static_cast<uint64_t>(s[i] - '0');
        if (n > (max - d) / 10) return false;  // n * 10 + d > max, checked before it can wrap
        n = n * 10 + d;
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= s.size() || s[i] != end) return false;
    *v = n;
    *at = i + 1;
    return true;
}

// The entries point into the text given to ParseDump, which must outlive them unchanged.
struct Parsed {
    std::vector<VarEntry> entries;
};

// The entry's kind and its name as the pool takes it (VarNameAsTaken).
std::string Resolved(const VarEntry& e) {
    std::string r(1, static_cast<char>(e.kind == kEntryStem ? kEntryStem : kEntryVariable));
    r.resize(1 + e.nameLength);
    VarNameAsTaken(e.name, e.nameLength, &r[1]);
    return r;
}

// Checks the whole dump; false with the line and the reason.
bool ParseDump(const std::string& s, Parsed* p) {
    size_t line = 1;
    size_t at = 0;
    auto bad = [&](const char* why) {
        std::fprintf(stderr, "zoder-session: dump refused, nothing loaded: line %zu: %s\n", line, why);
        return false;
    };
    std::string version = std::string(kDumpVersion) + "\n";
    std::string version1 = std::string(kDumpVersion1) + "\n";
    bool old = s.compare(0, version1.size(), version1) == 0;
    if (!old && s.compare(0, version.size(), version) != 0) return bad("not a dump of this version");
    at = old ? version1.size() : version.size();
    ++line;
    // Each name as the pool resolves it (the stem in capitals), and its kind.
    std::set<std::string> seen;
    for (;;) {
        if (s.compare(at, 4, "end ") == 0) {
            size_t i = at + 4;
            uint64_t count = 0;
            if (!Number(s, &i, ' ', UINT64_MAX, &count)) return bad("malformed end line");
            std::string rest = s.substr(i);
            if (rest != "consistent\n" && rest != "changed\n") return bad("malformed end line, or bytes after it");
            if (count != p->entries.size()) return bad("end line's count differs from the variables read");
            return true;
        }
        if (at >= s.size()) return bad("truncated: no end line");
        bool stem = !old && s.compare(at, 5, "stem ") == 0;
        if (!old && s.compare(at, 5, "drop ") == 0) {
            size_t i = at + 5;
            uint64_t nameLength = 0;
            if (!Number(s, &i, '\n', kVarMaxName, &nameLength) || nameLength == 0)
                return bad("malformed drop line (name length 1 to 2147483647)");
            if (s.size() - i < nameLength + 1) return bad("truncated variable");
            if (s[i + nameLength] != '\n') return bad("a name is not as long as its drop line says");
            VarEntry e{kEntryDropped, s.data() + i, static_cast<uint32_t>(nameLength), nullptr, 0};
            if (std::memchr(e.name, '.', e.nameLength) == nullptr) return bad("a drop line's name is not a compound");
            if (!seen.insert(Resolved(e)).second) return bad("a name given twice");
            p->entries.push_back(e);
            for (size_t k = at; k < i + nameLength + 1; ++k) line += s[k] == '\n';
            at = i + nameLength + 1;
            continue;
        }
        if (!stem && s.compare(at, 4, "var ") != 0)
            return bad(old ? "expected a var line or the end line"
                           : "expected a var, stem or drop line or the end line");
        size_t i = at + (stem ? 5 : 4);
        uint64_t nameLength = 0, valueLength = 0;
        if (!Number(s, &i, ' ', kVarMaxName, &nameLength) || nameLength == 0)
            return bad(stem ? "malformed stem line (name length 1 to 2147483647)"
                            : "malformed var line (name length 1 to 2147483647)");
        if (!Number(s, &i, '\n', kVarMaxValue, &valueLength))
            return bad(stem ? "malformed stem line (value length)" : "malformed var line (value length)");
        if (s.size() - i < nameLength + valueLength + 2) return bad("truncated variable");
        if (s[i + nameLength] != '\n' || s[i + nameLength + 1 + valueLength] != '\n')
            return bad("a name or value is not as long as its var line says");
        VarEntry e;
        e.name = s.data() + i;
        e.nameLength = static_cast<uint32_t>(nameLength);
        e.value = s.data() + i + nameLength + 1;
        e.valueLength = valueLength;
        // A stem's name on a var line of the first version was its default.
        bool stemName = VarStemName(e.name, e.nameLength);
        if (stem && !stemName) return bad("a stem line's name is not a stem (one dot, last)");
        e.kind = stem || (old && stemName) ? kEntryStem : kEntryVariable;
        if (!seen.insert(Resolved(e)).second) return bad("a name given twice");
        p->entries.push_back(e);
        for (size_t k = at; k < i + nameLength + valueLength + 2; ++k) line += s[k] == '\n';
        at = i + nameLength + valueLength + 2;
    }
}

// Reads of a dump go no further than it can be one: the first line, then
// each var, stem or drop line and the bytes it declares, to the
// end line and one byte past it (bytes after it are an error). At a line
// that cannot be next reading stops, and ParseDump says what is wrong.
constexpr size_t kDumpLineMax = 256;
const char kDumpPrefix[] = "zoder-session-dump ";

ReadEnd ReadDump(FILE* f, std::string* out) {
    bool whole = false;
    ReadEnd end = ReadLine(f, kDumpLineMax, out, &whole);
    if (end != kReadOk || !whole || out->compare(0, sizeof kDumpPrefix - 1, kDumpPrefix) != 0) return end;
    for (;;) {
        size_t at = out->size();
        end = ReadLine(f, kDumpLineMax, out, &whole);
        if (end != kReadOk || !whole) return end;
        if (out->compare(at, 4, "end ") == 0) return ReadUpTo(f, 1, out);
        uint64_t nameLength = 0, valueLength = 0;
        if (out->compare(at, 5, "drop ") == 0) {
            size_t i = at + 5;
            if (!Number(*out, &i, '\n', kVarMaxName, &nameLength)) return kReadOk;
            end = ReadUpTo(f, nameLength + 1, out);
            if (end != kReadOk) return end;
            continue;
        }
        bool stem = out->compare(at, 5, "stem ") == 0;
        size_t i = at + (stem ? 5 : 4);
        if ((!stem && out->compare(at, 4, "var ") != 0) || !Number(*out, &i, ' ', kVarMaxName, &nameLength) ||
            !Number(*out, &i, '\n', kVarMaxValue, &valueLength))
            return kReadOk;
        end = ReadUpTo(f, nameLength + valueLength + 2, out);
        if (end != kReadOk) return end;
    }
}

int Load(BlockingConnection* c, int, char**) {
    std::string input;
    ReadEnd end = ReadDump(stdin, &input);
    if (end == kReadFailed) return Say(kRefused, "cannot read the dump: %s", std::strerror(errno));
    if (end == kReadNoMemory) {
        std::fprintf(stderr, "zoder-session: dump refused, nothing loaded: no memory for more than %zu bytes of it\n",
                     input.size());
        return kRefused;
    }
    Parsed p;
    if (!ParseDump(input, &p)) return kRefused;
    unsigned long refused = 0;
    std::string batch;
    size_t inBatch = 0;
    auto flush = [&]() {
        if (inBatch == 0) return true;
        RXSTRING a[1] = {Arg(batch.data(), batch.size())};
        uint32_t rc = 0;
        std::string answer;
        if (!Call(c, kRequestLoad, 1, a, &rc, &answer)) return false;
        if (rc != 0) {
            Say(kRefused, "session %s refused a batch of the load", g_session);
            refused += inBatch;
        } else {
            refused += std::strtoul(answer.c_str(), nullptr, 10);
        }
        batch.clear();
        inBatch = 0;
        return true;
    };
    for (const VarEntry& e : p.entries) {
        size_t size = VarEntrySize(e.nameLength, e.valueLength, true);
        if (inBatch > 0 && (inBatch >= timing::kLoadBatchEntries || batch.size() + size > kMaxFramePayload) && !flush())
            return kNoSession;
        size_t at = batch.size();
        batch.resize(at + size);
        VarEntryPut(reinterpret_cast<unsigned char*>(&batch[at]), e.kind, e.name, e.nameLength, e.value, e.valueLength,
                    true);
        ++inBatch;
    }
    if (!flush()) return kNoSession;
    if (refused > 0) {
        std::fprintf(stderr, "zoder-session: %lu of %zu variables refused by the session\n", refused,
                     p.entries.size());
        return kRefused;
    }
    return kDone;
}

// Each verb's arguments, checked before any connection so that a wrong use
// is told as one whether a session runs or not: an optional flag, then
// between min and max operands (max -1: any number).
struct VerbArgs {
    const char* verb;
    const char* flag;
    int min, max;
};
// SessionVarsVerb and SessionVarsArgsFit both read this table. A verb added here also needs its
// branch in SessionVarsMain, where a verb that matches no earlier name runs Load.
const VerbArgs kVerbArgs[] = {
    {"get", "-n", 1, 1}, {"set", "-v", 2, 2}, {"drop", nullptr, 1, -1},
    {"list", nullptr, 0, 1}, {"dump", nullptr, 0, 0}, {"load", nullptr, 0, 0},
};

}  // namespace

bool SessionVarsArgsFit(const char* verb, int argc, char** argv) {
    for (const VerbArgs& v : kVerbArgs) {
        if (std::strcmp(verb, v.verb) != 0) continue;
        // The flag is not counted as an operand: set -v A 1 has 3 arguments but 2 operands and
        // fits, while get -n alone has 0 and does not.
        if (v.flag != nullptr && argc > 0 && std::strcmp(argv[0], v.flag) == 0) --argc;
        return argc >= v.min && (v.max < 0 || argc <= v.max);
    }
    return false;
}

bool SessionVarsVerb(const char* verb) {
    for (const VerbArgs& v : kVerbArgs)
        if (std::strcmp(verb, v.verb) == 0) return true;
    return false;
}

int SessionVarsMain(const char* socketPath, const char* session, const char* verb, int argc, char** argv) {
    g_session = session;
    BlockingConnection c;
    int status = Connect(socketPath, &c);
    if (status != kDone) return status;
    // Nothing thrown leaves the command: out of memory is an answer too.
    try {
        if (std::strcmp(verb, "get") == 0) status = Get(&c, argc, argv);
        else if (std::strcmp(verb, "set") == 0) status = Set(&c, argc, argv);
        else if (std::strcmp(verb, "drop") == 0) status = Drop(&c, argc, argv);
        else if (std::strcmp(verb, "list") == 0) status = List(&c, argc, argv);
        else if (std::strcmp(verb, "dump") == 0) status = Dump(&c, argc, argv);
        else status = Load(&c, argc, argv);
    } catch (const std::exception&) {
        std::fflush(stdout);
        status = Say(kRefused, "%s: out of memory; the command stopped", verb);
    }
    BlockingClose(&c);
    return status;
}
