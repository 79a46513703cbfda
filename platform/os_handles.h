// Handle encoding shared by the layer's fixed tables: a tag byte naming the
// kind, a generation that changes each time a slot is reused, and the slot
// index + 1. A handle of the wrong kind, a closed one or a reused one fails
// validation instead of reaching another object.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os_types.h"

namespace os {

constexpr uint32_t kTagEvent = 0x45;    // 'E'
constexpr uint32_t kTagMutex = 0x4D;    // 'M'
constexpr uint32_t kTagProfile = 0x50;  // 'P'

inline ULONG MakeHandle(uint32_t tag, uint32_t gen, uint32_t index) {
    return (static_cast<ULONG>(tag) << 24) | (static_cast<ULONG>(gen & 0xFFF) << 12) |
           static_cast<ULONG>(index + 1);
}

// Decodes h; true when it has the tag and an index below count.
inline bool SplitHandle(ULONG h, uint32_t tag, uint32_t count, uint32_t* index, uint32_t* gen) {
    if ((h >> 24) != tag) return false;
    uint32_t low = static_cast<uint32_t>(h & 0xFFF);
    if (low == 0 || low > count) return false;
    *index = low - 1;
    *gen = static_cast<uint32_t>((h >> 12) & 0xFFF);
    return true;
}

// Slot header common to every table: in use and the current generation,
// packed in one word so that claim and release are single atomic steps.
// Bit 31: in use; bits 0..11: generation.
struct SlotHeader {
    std::atomic<uint32_t> word{0};

    bool Claim(uint32_t* gen) {
        uint32_t old = word.load(std::memory_order_relaxed);
        while ((old & 0x80000000u) == 0) {
            uint32_t next = 0x80000000u | (((old & 0xFFF) + 1) & 0xFFF);
            if (word.compare_exchange_weak(old, next, std::memory_order_acq_rel)) {
                *gen = next & 0xFFF;
                return true;
            }
        }
        return false;
    }
    bool Holds(uint32_t gen) const {
        return word.load(std::memory_order_acquire) == (0x80000000u | (gen & 0xFFF));
    }
    // Frees the slot if it is still generation gen; false if not.
    bool Release(uint32_t gen) {
        uint32_t expect = 0x80000000u | (gen & 0xFFF);
        return word.compare_exchange_strong(expect, gen & 0xFFF, std::memory_order_acq_rel);
    }
};

}  // namespace os
