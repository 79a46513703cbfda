// libFuzzer target: the session server's request decoder, fed the input as
// a client's byte stream in pieces, and every whole request it yields
// executed as the server executes it (ShrLocalValue, ShrLocalDrop).
//
// Input: one byte choosing the piece size (0: all at once, else 1..254;
// an odd one also puts a data frame's bytes straight into the decoder's
// room, as the server receives them), then the stream. A first byte of 255
// instead takes the rest as a region's data area, read and executed as the
// server does a request published there: a request comes out only whole
// and within the area, the name copied out of it. Checked: a request comes out only whole (each argument
// present or omitted as announced, lengths adding up); the decoder never
// holds more than twice what has arrived plus two frames' bound; a call's
// code is 0 or 40; a result in the 256-byte buffer is at most 256 long and
// nothing past the buffer is written; a letters-only name just set fetches
// back exactly the bytes set. After a malformed frame nothing more is read,
// as the server closes the connection; only a shell request against its
// kind's rules is refused and reading goes on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/frame.h"
#include "package/result_string.h"
#include "session/wire/region_request.h"
#include "session/wire/protocol.h"
#include "vars/shared_functions.h"

namespace {

void VarsRequest(unsigned kind, unsigned argc, const RXSTRING* argv);
void VarsCase(const uint8_t* data, size_t size);

constexpr unsigned char kCanary = 0x5A;
constexpr size_t kGuard = 64;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "session_fuzz: %s\n", what);
    std::abort();
}

struct Answer {
    APIRET rc;
    char* text;
    size_t length;
    bool own;
};

unsigned char g_buffer[kResultBufferSize + kGuard];

Answer Run(unsigned kind, ULONG argc, PRXSTRING argv) {
    std::memset(g_buffer, kCanary, sizeof g_buffer);
    RXSTRING result;
    MAKERXSTRING(result, reinterpret_cast<char*>(g_buffer), kResultBufferSize);
    APIRET rc = kind == kRequestValue ? ShrLocalValue(argc, argv, &result)
                                      : ShrLocalDrop(argc, argv, &result);
    if (rc != RC_OK && rc != RC_BADCALL) Fail("result code neither 0 nor 40");
    for (size_t i = kResultBufferSize; i < sizeof g_buffer; ++i)
        if (g_buffer[i] != kCanary) Fail("written past the result buffer");
    bool own = result.strptr != nullptr && result.strptr != reinterpret_cast<char*>(g_buffer);
    if (!own && rc == RC_OK && result.strlength > kResultBufferSize) Fail("result longer than its buffer");
    return Answer{rc, result.strptr, result.strlength, own};
}

void Release(const Answer& a) {
    if (a.own) RexxFreeMemory(a.text);
}

bool LettersOnly(const RXSTRING& s) {
    if (s.strptr == nullptr || s.strlength == 0 || s.strlength > 64) return false;
    for (ULONG i = 0; i < s.strlength; ++i) {
        char c = s.strptr[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

void Execute(const RequestDecoder& d) {
    if (d.argc > kMaxRequestArgs) Fail("more arguments than a request may have");
    RXSTRING argv[kMaxRequestArgs];
    DecoderArgs(&d, argv);
    uint64_t sum = 0;
    for (unsigned i = 0; i < d.argc; ++i) {
        if ((argv[i].strptr != nullptr) != d.present[i]) Fail("argument presence not as announced");
        if (argv[i].strlength != d.length[i]) Fail("argument length not as announced");
        sum += argv[i].strlength;
    }
    if (sum != d.total || d.received != d.total) Fail("request out before all its bytes");
    if (VarsKindKnown(d.kind)) return VarsRequest(d.kind, d.argc, argv);
    Answer a = Run(d.kind, d.argc, argv);
    Release(a);
    if (d.kind == kRequestValue && d.argc == 2 && a.rc == RC_OK && LettersOnly(argv[0]) &&
        argv[1].strptr != nullptr) {
        Answer back = Run(kRequestValue, 1, argv);
        if (back.rc != RC_OK || back.length != argv[1].strlength ||
            std::memcmp(back.text, argv[1].strptr, back.length) != 0)
            Fail("a value set does not fetch back");
        Release(back);
    }
}

void RegionCase(const uint8_t* data, size_t size) {
    // The area as the server maps it: of exactly the input's size, so that
    // a request reaching past it is caught by the sanitizer.
    auto* area = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (area == nullptr) return;
    std::memcpy(area, data, size);
    RegionRequest r;
    RegionRead read = RegionRequestRead(area, size, &r);
    if (read == kRegionOk) {
        const RequestHead& h = r.head;
        if (h.argc == 0 || h.argc > kMaxRequestArgs) Fail("region request with no or too many arguments");
        uint64_t sum = 0;
        for (unsigned i = 0; i < h.argc; ++i) {
            if ((r.argv[i].strptr != nullptr) != h.present[i]) Fail("region argument presence not as announced");
            sum += r.argv[i].strlength;
        }
        if (sum != h.total || sum > size) Fail("region request past its area");
        if (h.present[0] && (reinterpret_cast<unsigned char*>(r.argv[0].strptr) >= area &&
                             reinterpret_cast<unsigned char*>(r.argv[0].strptr) < area + size))
            Fail("region name not copied out");
        char small[kResultBufferSize];
        RXSTRING result;
        MAKERXSTRING(result, small, sizeof small);
        APIRET rc = h.kind == kRequestValue ? ShrLocalValue(h.argc, r.argv, &result)
                                            : ShrLocalDrop(h.argc, r.argv, &result);
        if (rc != RC_OK && rc != RC_BADCALL) Fail("region call's code neither 0 nor 40");
        bool own = result.strptr != nullptr && result.strptr != small;
        if (rc == RC_OK && !own && result.strlength > sizeof small) Fail("result longer than its buffer");
        if (own) RexxFreeMemory(result.strptr);
    }
    RegionRequestFree(&r);
    std::free(area);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (ModuleEntry(0, 0) != 1) Fail("module entry refused the load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] == 254) {
        VarsCase(data + 1, size - 1);
        return 0;
    }
    if (data[0] == 255) {
        RegionCase(data + 1, size - 1);
        return 0;
    }
    size_t piece = data[0] == 0 ? size : data[0];
    bool direct = (data[0] & 1) != 0;
    RequestDecoder d;
    DecoderInit(&d);
    size_t at = 1;
    bool open = true;
    while (open && at < size) {
        size_t n = size - at < piece ? size - at : piece;
        size_t off = 0;
        while (open && off < n) {
            size_t used = 0;
            size_t room = 0;
            char* to = direct ? DecoderRoom(&d, &room) : nullptr;
            DecodeStatus status;
            if (to != nullptr) {
                if (room == 0) Fail("no room within a data frame");
                used = room < n - off ? room : n - off;
                std::memcpy(to, data + at + off, used);
                status = DecoderFilled(&d, used);
            } else {
                status = DecoderFeed(&d, data + at + off, n - off, &used);
            }
            if (used > n - off) Fail("decoder took more than it was given");
            if (used == 0 && status == kDecodeMore) Fail("decoder stalled");
            off += used;
            if (d.capacity > 2 * d.received + 2 * kMaxFramePayload) Fail("decoder holds more than has arrived");
            if (status == kDecodeRequest) {
                // Let go at once, as a client does once told it is held.
                unsigned char go[kFrameHeaderSize];
                FrameHeaderPut(go, kFrameGo, 0);
                size_t goUsed = 0;
                if (DecoderFeed(&d, go, sizeof go, &goUsed) != kDecodeGo || goUsed != sizeof go)
                    Fail("a held request not let go");
                if (d.refused && !VarsKindKnown(d.kind)) Fail("a package request refused, not closed");
                if (!d.refused) Execute(d);
            }
            else if (status == kDecodeControl && d.controlOp != kControlStatus && d.controlOp != kControlStop &&
                     d.controlOp != kControlTurns)
                Fail("unknown control passed");
            else if (status == kDecodeBad || status == kDecodeNoMemory)
                open = false;
        }
        at += n;
    }
    DecoderFree(&d);
    return 0;
}

// The shell's kinds (served only on a session server's thread, so not
// executed here): a request out of the decoder keeps their rules, and a
// load's batch, or (input byte 254) an answer's slice, is parsed entry by
// entry within its bytes.
namespace {

void Entries(const unsigned char* in, size_t n, bool values) {
    size_t at = 0;
    VarEntry e;
    while (at < n) {
        size_t used = VarEntryNext(in + at, n - at, values, &e);
        if (used == 0) return;
        if (used > n - at || e.nameLength == 0 || e.nameLength > kVarMaxName) Fail("entry past its bytes");
        if (reinterpret_cast<const unsigned char*>(e.name) != in + at + 5) Fail("entry's name out of place");
        if (values && used != VarEntrySize(e.nameLength, e.valueLength, true)) Fail("entry's size misread");
        at += used;
    }
}

void VarsRequest(unsigned kind, unsigned argc, const RXSTRING* argv) {
    if (kind == kRequestWalk && (argc != 2 || argv[1].strptr == nullptr || argv[1].strlength != 1))
        Fail("walk request against its rules");
    if (kind == kRequestLoad) {
        if (argc != 1 || argv[0].strptr == nullptr || argv[0].strlength == 0) Fail("load request against its rules");
        Entries(reinterpret_cast<const unsigned char*>(argv[0].strptr), argv[0].strlength, true);
    }
    if (kind == kRequestVar && (argc < 1 || argc > 2 || argv[0].strptr == nullptr || argv[0].strlength == 0))
        Fail("var request against its rules");
}

void VarsCase(const uint8_t* data, size_t size) {
    auto* copy = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) return;
    std::memcpy(copy, data, size);
    WalkSliceHead h;
    if (WalkSliceHeadGet(copy, size, &h)) {
        Entries(copy + kWalkSliceHeadSize, size - kWalkSliceHeadSize, false);
        Entries(copy + kWalkSliceHeadSize, size - kWalkSliceHeadSize, true);
    } else {
        Entries(copy, size, true);
    }
    std::free(copy);
}

}  // namespace
