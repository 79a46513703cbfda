// Handle encoding shared by the layer's fixed tables: a tag naming the kind,
// a generation that changes each time a slot is reused, and the slot index
// + 1. A handle of the wrong kind, a closed one or a reused one fails
// validation instead of reaching another object. Events and mutexes keep
// the header in the same word as their state and check the handle in the
// very compare-and-swap that acts (a post, a take, a mutex waiter counted,
// a close or its mark), so a slot closed and claimed again between a look
// and the act is never acted on.
//
// ULONG is 64 bits here, so a handle has room for a 30-bit generation; a
// slot whose generations are used up is retired instead of starting again,
// so no handle is ever issued twice in a process.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/check.h"
#include "platform/os_types.h"

static_assert(sizeof(ULONG) == 8, "handles carry the tag above a 30-bit generation");

namespace os {

constexpr uint32_t kTagEvent = 0x45;    // 'E'
constexpr uint32_t kTagMutex = 0x4D;    // 'M'
constexpr uint32_t kTagProfile = 0x50;  // 'P'

// Header word: bit 31 in use, bit 30 a close is deciding, bits 0..29 the
// generation of the latest claim (0: never claimed).
constexpr uint32_t kInUse = 0x80000000u;
constexpr uint32_t kClosing = 0x40000000u;
constexpr uint32_t kGenMask = 0x3FFFFFFFu;
constexpr uint32_t kMaxSlots = 255;  // the index + 1 fits the low byte

inline ULONG MakeHandle(uint32_t tag, uint32_t gen, uint32_t index) {
    return (static_cast<ULONG>(tag) << 40) | (static_cast<ULONG>(gen & kGenMask) << 8) |
           static_cast<ULONG>(index + 1);
}

// Decodes h; true when it has the tag, a generation and an index below count.
inline bool SplitHandle(ULONG h, uint32_t tag, uint32_t count, uint32_t* index, uint32_t* gen) {
    if ((h >> 40) != tag) return false;
    uint32_t low = static_cast<uint32_t>(h & 0xFF);
    uint32_t g = static_cast<uint32_t>((h >> 8) & 0xFFFFFFFFu);
    if (low == 0 || low > count || g == 0 || g > kGenMask) return false;
    *index = low - 1;
    *gen = g;
    return true;
}

// The header word after claiming a slot whose header was old, or 0 when the
// slot is in use or retired.
inline uint32_t ClaimedHeader(uint32_t old) {
    if ((old & kInUse) != 0 || (old & kGenMask) == kGenMask) return 0;
    return kInUse | ((old & kGenMask) + 1);
}

// Slot header common to the tables: in use and the current generation in one
// word, so that claim and release are single atomic steps.
struct SlotHeader {
    std::atomic<uint32_t> word{0};

    bool Claim(uint32_t* gen) {
        uint32_t old = word.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t next = ClaimedHeader(old);
            if (next == 0) return false;
            if (word.compare_exchange_weak(old, next, std::memory_order_acq_rel)) {
                *gen = next & kGenMask;
                return true;
            }
        }
    }
    // In use as generation gen (a close may be deciding).
    bool Holds(uint32_t gen) const {
        return (word.load(std::memory_order_seq_cst) & ~kClosing) == (kInUse | gen);
    }
    // Frees the slot if it is still generation gen; false if not.
    bool Release(uint32_t gen) {
        uint32_t expect = kInUse | gen;
        return word.compare_exchange_strong(expect, gen, std::memory_order_acq_rel);
    }
    // A close that must look at the object before it decides: marks it, so
    // that users who register after the mark wait for the decision (Settled).
    bool BeginClose(uint32_t gen) {
        uint32_t expect = kInUse | gen;
        return word.compare_exchange_strong(expect, kInUse | kClosing | gen,
                                            std::memory_order_seq_cst);
    }
    void EndClose(uint32_t gen, bool release) {
        uint32_t old = word.exchange(release ? gen : (kInUse | gen), std::memory_order_seq_cst);
        ZODER_CHECK(old == (kInUse | kClosing | gen), "a close ended that had not begun");
    }
    // Waits out a close that is deciding; true when the slot is still gen.
    bool Settled(uint32_t gen) const;
};

// Yields the processor: what a thread does while another finishes a step it
// cannot be without (a close deciding), never for long.
void YieldProcessor();

inline bool SlotHeader::Settled(uint32_t gen) const {
    for (;;) {
        uint32_t w = word.load(std::memory_order_seq_cst);
        if ((w & kClosing) == 0) return w == (kInUse | gen);
        YieldProcessor();
    }
}

}  // namespace os
