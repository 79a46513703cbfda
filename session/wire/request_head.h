// The head frames of a request (the call and each argument's presence and
// length) and of an answer (the result code and the result's length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rexx_binding.h"
#include "session/wire/frame.h"

// ZodErValue takes at most two arguments; each argument's length is below
// 2^48, so that their sum cannot overflow.
constexpr unsigned kMaxRequestArgs = 2;
constexpr uint64_t kMaxArgLength = uint64_t{1} << 48;

constexpr size_t kArgFieldSize = 9;  // present flag, length
constexpr size_t kAnswerHeadPayload = 12;  // result code, result length
constexpr size_t kMaxRequestHeadSize = kFrameHeaderSize + 2 + kMaxRequestArgs * kArgFieldSize;

// The request head frame (header included) into out, which holds
// kMaxRequestHeadSize bytes; returns its size. argc <= kMaxRequestArgs.
size_t RequestHeadPut(unsigned char* out, unsigned kind, ULONG argc, const RXSTRING* argv);

// A request head frame's payload, checked: the call, and each argument's
// presence and length. False for one no server executes.
struct RequestHead {
    unsigned kind;
    unsigned argc;
    bool present[kMaxRequestArgs];
    uint64_t length[kMaxRequestArgs];
    uint64_t total;  // bytes of all arguments
};
bool RequestHeadParse(const unsigned char* payload, uint32_t length, RequestHead* h);
// The head's form alone, whatever the kind's rules say of its arguments
// (VarsHeadValid): a request of this form is read whole.
bool RequestHeadForm(const unsigned char* payload, uint32_t length, RequestHead* h);

// The answer head frame (header included, kFrameHeaderSize +
// kAnswerHeadPayload bytes).
void AnswerHeadPut(unsigned char* out, uint32_t rc, uint64_t length);
