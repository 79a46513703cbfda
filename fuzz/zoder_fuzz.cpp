// libFuzzer target: the seven exported functions called with argument
// arrays decoded from the input, inside a Regina program's termination exit
// on the fuzzer's thread, the way a host calls them. The package's own
// variable server runs its Regina instance beside it.
//
// Checked for every call: the result code is 0 or 40; argument-count and
// empty-name calls answer 40; a call that answers 40 through ZodErValue
// leaves the result string alone; a result in the 256-byte buffer is at most
// 256 long and nothing is written outside that buffer (it ends against a
// guard page, and the bytes before it are a checked canary); a result in
// other storage is that of a long fetch (the pool's) or of a profile name
// of 256 characters or more (freed with free(), as Regina does); a fetch
// of a plain letters-only name set earlier in the input gives back exactly
// the bytes set, and so does a fetch of a compound name made of plain
// names, as resolved against them, or the empty string where no request of
// the pool holds that name. Crashes, hangs and leaks are the sanitizers' and
// libFuzzer's to find.
//
// Input: a sequence of calls. Each call is one op byte (function in the low
// 3 bits, argument count 0..4 in the next 3, whether the next profile open
// succeeds in the top bit) and then, per argument, a kind byte and its data:
//   kind % 6 == 0  omitted (null pointer, length 0)
//   kind % 6 == 1  empty (a pointer, length 0)
//   kind % 6 == 2  literal: one length byte, that many bytes
//   kind % 6 == 3  long: two length bytes (0..65535, +1 when kind & 0x80),
//                  one pattern length byte, the pattern, repeated to length
//   kind % 6 == 4  one of a few fixed names (next byte picks it); with the
//                  top bit a compound name: a byte g picks the stem (g % 6)
//                  and the count of components (g / 6 % 6 + 1), then a byte
//                  per component picks a simple name other calls may set
//                  (to long values of any bytes), so that tails resolve long
//   kind % 6 == 5  the same bytes as an argument of an earlier call
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "package/frame.h"
#include "platform/test_control.h"
#include "vars/parked_instance.h"

namespace {

constexpr size_t kBufferSize = 256;
constexpr size_t kMaxCalls = 48;
constexpr size_t kMaxArgLength = 65536;
constexpr unsigned char kCanary = 0xA5;

// The functions come from the package's one table, so none can be left out;
// ZodErValue, which is both fetch and set, is picked twice as often.
static_assert(kExportedFunctionTotal + 1 <= 8, "the op byte's function bits must reach every function");
const ExportedFunction& Pick(unsigned op) {
    unsigned n = static_cast<unsigned>(kExportedFunctionCount) + 1;
    unsigned i = op % n;
    if (i + 1 == n) {
        for (int k = 0; k < kExportedFunctionCount; ++k)
            if (kExportedFunctions[k].entry == ZodErValue) return kExportedFunctions[k];
    }
    return kExportedFunctions[i % static_cast<unsigned>(kExportedFunctionCount)];
}

const char* const kNames[] = {
    "A", "b", "COUNT", "count", "x.", "X.1", "x.y", "Y", "1abc", "a b", "LONG", "Long.Tail.",
    "!", "?x", "", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", "X.A",
};

const char* const kStems[] = {"S.", "s.", "X.", "9.", ".", "Long."};
const char* const kComponents[] = {"A", "b", "COUNT", "Y", "LONG", "1abc", "", "count"};

[[noreturn]] void Fail(const char* what, const char* fn) {
    std::fprintf(stderr, "zoder_fuzz: %s: %s\n", fn, what);
    std::abort();
}

// The interpreter's result buffer: the last 256 bytes of a page followed by
// an inaccessible one; the rest of the page is a canary.
struct GuardedBuffer {
    unsigned char* page = nullptr;
    char* buffer = nullptr;
    size_t pageSize = 0;

    void Map() {
        pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) Fail("mmap failed", "setup");
        page = static_cast<unsigned char*>(p);
        if (mprotect(page + pageSize, pageSize, PROT_NONE) != 0) Fail("mprotect failed", "setup");
        buffer = reinterpret_cast<char*>(page + pageSize - kBufferSize);
    }
    void Arm() {
        std::memset(page, kCanary, pageSize - kBufferSize);
        std::memset(buffer, '#', kBufferSize);
    }
    bool CanaryIntact() const {
        for (size_t i = 0; i < pageSize - kBufferSize; ++i)
            if (page[i] != kCanary) return false;
        return true;
    }
};

GuardedBuffer g_result;
bool g_trace = false;  // ZODER_FUZZ_TRACE set: each call on stderr, to replay a finding

std::string Shown(const char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && i < 24; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        char hex[8];
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        out += hex;
    }
    if (n > 24) out += "...";
    return out;
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string Bytes(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// One argument as the interpreter hands it over: its own allocation of
// exactly length + 1 bytes, zero-terminated, or no storage when omitted.
struct Arg {
    bool omitted = false;
    std::string text;
    bool compound = false;  // made from kStems and kComponents
};

Arg DecodeArg(Reader& in, const std::vector<Arg>& earlier) {
    Arg arg;
    uint8_t kind = in.Byte();
    switch (kind % 6) {
    case 0:
        arg.omitted = true;
        break;
    case 1:
        break;
    case 2:
        arg.text = in.Bytes(in.Byte());
        break;
    case 3: {
        size_t len = in.Byte();
        len = (len << 8) | in.Byte();
        if (kind & 0x80) len += 1;  // reaches 65536
        std::string pattern = in.Bytes(in.Byte() % 16 + 1);
        if (pattern.empty()) pattern = "x";
        len = std::min(len, kMaxArgLength);
        arg.text.reserve(len);
        while (arg.text.size() < len) arg.text += pattern;
        arg.text.resize(len);
        break;
    }
    case 4:
        if (kind & 0x80) {
            uint8_t g = in.Byte();
            arg.compound = true;
            arg.text = kStems[g % 6];
            for (unsigned i = 0, n = g / 6 % 6 + 1; i < n; ++i) {
                if (i != 0) arg.text += '.';
                arg.text += kComponents[in.Byte() % (sizeof kComponents / sizeof kComponents[0])];
            }
            // One empty component makes a stem: its set drops the compounds.
            if (arg.text.find('.') + 1 == arg.text.size()) arg.compound = false;
            break;
        }
        arg.text = kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])];
        break;
    default:
        if (!earlier.empty()) arg = earlier[in.Byte() % earlier.size()];
        break;
    }
    return arg;
}

// A name whose fetch must give back what was set: letters only, so a simple
// symbol that no tail substitution touches. Kept upper-cased.
bool PlainName(const Arg& a, std::string* key) {
    if (a.omitted || a.text.empty() || a.text.size() > 64) return false;
    key->clear();
    for (char c : a.text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        *key += static_cast<char>(c >= 'a' ? c - 32 : c);
    }
    return true;
}

// The variable a compound name of kStems and kComponents stands for, its
// components resolved from the plain names set in this input as the pool
// resolves them (unset: the name in capitals); false when a component is
// not a plain name. *held: whether a request of the pool holds it (a tail
// over 256 of symbol characters only, under a stem that is not a dot).
bool Derived(const Arg& a, const std::map<std::string, std::string>& model, std::string* out, bool* held) {
    size_t dot = a.text.find('.');
    std::string tail;
    for (size_t at = dot + 1; at <= a.text.size();) {
        size_t end = a.text.find('.', at);
        if (end == std::string::npos) end = a.text.size();
        Arg part;
        part.text = a.text.substr(at, end - at);
        std::string key;
        if (!part.text.empty()) {
            if (!PlainName(part, &key)) return false;
            auto it = model.find(key);
            tail += it != model.end() ? it->second : key;
        }
        if (end < a.text.size()) tail += '.';
        at = end + 1;
    }
    *out = a.text.substr(0, dot + 1);
    for (char& c : *out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    *out += tail;
    *held = tail.size() <= 256 || (a.text[0] != '.' && tail.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.!?_@#$") == std::string::npos);
    return true;
}

// What must answer 40 from the argument count and the first argument alone.
bool MustBe40(const ExportedFunction& f, ULONG argc, const std::vector<Arg>& args) {
    std::string n = f.name;
    bool firstEmpty = argc == 0 || args[0].omitted || args[0].text.empty();
    if (n == "ZolLoadFuncs" || n == "ZolDropFuncs") return argc != 0;
    if (n == "ZodErPrfOpen") return argc != 1 || firstEmpty;
    if (n == "ZodErPrfClose" || n == "ZodErPrfFlush") return argc != 1;
    if (n == "ZodErDrop") return argc != 1 || firstEmpty;
    if (n == "ZodErValue") return (argc != 1 && argc != 2) || firstEmpty;
    Fail("no oracle for this function: add its rule here", f.name);
}

struct Run {
    const uint8_t* data;
    size_t size;
};

void RunCalls(const uint8_t* data, size_t size) {
    Reader in(data, size);
    std::vector<Arg> seen;
    std::map<std::string, std::string> model;  // plain name -> value set in this input
    std::map<std::string, std::string> compounds;  // derived name -> value set in this input
    std::vector<Arg> setNames;
    for (size_t call = 0; call < kMaxCalls && !in.Empty(); ++call) {
        uint8_t op = in.Byte();
        const ExportedFunction& f = Pick(op & 7);
        ULONG argc = ((op >> 3) & 7) % 5;
        // Profiles: the open answers from the layer's test control, a handle
        // or 0, and never touches a file (names here are any bytes).
        OsTestFail(OSCALL_PrfOpenProfile, 1, (op & 0x80) ? 0 : 0x50FFF0FFl, 1u << 30);
        OsTestFail(OSCALL_PrfCloseProfile, 1, 1, 1u << 30);

        std::vector<Arg> args;
        for (ULONG i = 0; i < argc; ++i) args.push_back(DecodeArg(in, seen));
        std::vector<std::vector<char>> storage(argc);
        std::vector<RXSTRING> argv(argc + 1);
        for (ULONG i = 0; i < argc; ++i) {
            if (args[i].omitted) {
                MAKERXSTRING(argv[i], nullptr, 0);
                continue;
            }
            storage[i].assign(args[i].text.begin(), args[i].text.end());
            storage[i].push_back('\0');
            MAKERXSTRING(argv[i], storage[i].data(), args[i].text.size());
            seen.push_back(args[i]);
        }

        g_result.Arm();
        RXSTRING result;
        MAKERXSTRING(result, g_result.buffer, kBufferSize);
        APIRET rc = f.entry(f.name, argc, argv.data(), "SESSION", &result);
        if (g_trace) {
            std::fprintf(stderr, "%s(", f.name);
            for (ULONG i = 0; i < argc; ++i)
                std::fprintf(stderr, "%s%s", i ? ", " : "",
                             args[i].omitted ? "<omitted>"
                                             : ("[" + std::to_string(args[i].text.size()) + "] '" +
                                                Shown(args[i].text.data(), args[i].text.size()) + "'")
                                                   .c_str());
            std::fprintf(stderr, ") = %lu, [%lu] '%s'%s\n", rc, result.strlength,
                         result.strptr ? Shown(result.strptr, result.strlength).c_str() : "<null>",
                         result.strptr != g_result.buffer ? " (own storage)" : "");
        }

        if (!g_result.CanaryIntact()) Fail("wrote before the result buffer", f.name);
        if (rc != 0 && rc != 40) Fail("result code neither 0 nor 40", f.name);
        bool must40 = MustBe40(f, argc, args);
        if (must40 != (rc == 40)) Fail(must40 ? "accepted an incorrect call" : "refused a correct call", f.name);
        std::string value;
        if (rc == 0) {
            if (result.strptr == nullptr) Fail("null result pointer", f.name);
            if (result.strptr == g_result.buffer) {
                if (result.strlength > kBufferSize) Fail("result longer than its buffer", f.name);
                value.assign(result.strptr, result.strlength);
            } else {
                // Storage of its own only for a value too long for the buffer: a
                // long fetch (the pool's), a long profile name (the interpreter's).
                bool longFetch = f.entry == ZodErValue && argc == 1;
                bool longName = f.entry == ZodErPrfOpen && result.strlength >= kBufferSize;
                if (!longFetch && !longName) Fail("result outside the buffer", f.name);
                value.assign(result.strptr, result.strlength);
                std::free(result.strptr);  // as Regina does with a result not in its buffer
            }
        } else if (f.entry == ZodErValue &&
                   (result.strptr != g_result.buffer || result.strlength != kBufferSize)) {
            Fail("changed the result string of a refused call", f.name);
        }

        // Compounds set in this input through generated names, by the
        // variable they stand for: forgotten at any other change that may
        // reach them (a stem dropped, a name of another kind set).
        std::string derived;
        bool held = false;
        bool known = rc == 0 && argc >= 1 && args[0].compound && Derived(args[0], model, &derived, &held);
        if (rc == 0 && (f.entry == ZodErValue || f.entry == ZodErDrop) && argc >= 1 && !args[0].omitted) {
            if (known && f.entry == ZodErValue && argc == 1) {
                auto it = compounds.find(derived);
                if (!held && value != "") Fail("a name the pool cannot hold fetched a value", f.name);
                if (it != compounds.end() && value != it->second) Fail("compound fetch differs from the value set", f.name);
            } else if (known && f.entry == ZodErValue && argc == 2) {
                if (held) compounds[derived] = args[1].text;
            } else if (known && f.entry == ZodErDrop) {
                compounds.erase(derived);
            } else if (args[0].text.find('.') != std::string::npos && (argc == 2 || f.entry == ZodErDrop)) {
                compounds.clear();
            }
        }

        std::string key;
        if (rc == 0 && f.entry == ZodErValue && PlainName(args[0], &key)) {
            if (argc == 2) {
                if (value != "" && value != "ERROR:") Fail("set answered neither empty nor ERROR:", f.name);
                model[key] = args[1].text;  // an omitted value is set as empty
                setNames.push_back(args[0]);
            } else {
                auto it = model.find(key);
                if (it != model.end() && value != it->second) Fail("fetch differs from the value set", f.name);
            }
        } else if (rc == 0 && f.entry == ZodErValue && argc == 2) {
            setNames.push_back(args[0]);
        } else if (rc == 0 && f.entry == ZodErDrop && PlainName(args[0], &key)) {
            model.erase(key);
        }
    }
    // Drop what this input set, latest first, so that the variable pool does
    // not grow from input to input.
    for (auto it = setNames.rbegin(); it != setNames.rend(); ++it) {
        std::vector<char> name(it->text.begin(), it->text.end());
        name.push_back('\0');
        RXSTRING arg;
        MAKERXSTRING(arg, name.data(), it->text.size());
        g_result.Arm();
        RXSTRING result;
        MAKERXSTRING(result, g_result.buffer, kBufferSize);
        ZodErDrop("ZodErDrop", 1, &arg, "SESSION", &result);
    }
}

// The calls run inside this program's termination exit, so the fuzzer's
// thread is a Regina thread in the middle of a program, as a host's is.
Run g_run;

LONG CallsExit(LONG, LONG, PEXIT) {
    RunCalls(g_run.data, g_run.size);
    return RXEXIT_HANDLED;
}

char g_exitName[] = "ZoderFuzzCalls";

void RunInProgram() {
    if (ParkedInstanceRun(g_exitName, "fuzz", 0, nullptr) != 0) Fail("RexxStart failed", "harness");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (ModuleEntry(0, 0) != 1) Fail("module entry refused the load", "setup");
    if (RexxRegisterExitExe(g_exitName, CallsExit, nullptr) != 0) Fail("exit not registered", "setup");
    g_result.Map();
    g_trace = std::getenv("ZODER_FUZZ_TRACE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_run = Run{data, size};
    RunInProgram();
    return 0;
}
