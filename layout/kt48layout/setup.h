// The set-up stamp every shared table carries, and the arithmetic of the
// layout signature that each family's header adds its records to.
#ifndef KT48LAYOUT_SETUP_H
#define KT48LAYOUT_SETUP_H

#include <cstddef>
#include <cstdint>

// Every 64-bit word of a shared record is aligned to 8 bytes (alignas(8)
// below and in each family's header): the ARM target's ABI puts it
// there, as the 64-bit hosts' does, while 32-bit x86 would put it at 4,
// where an atomic load or store of it may straddle two cache lines and
// not be atomic. The records thus lay out alike on the 32-bit builds.
//
// Whether a table was prepared, and by whom. A process claims the
// preparation by writing its identity (process id and start time) into
// `creator`, prepares the table, then sets `state` to kSetupReady; a
// claim whose process died before that is taken over, so a creator killed
// half-way leaves a table that the next user prepares again.
struct SETUP_STAMP {
    uint32_t state;    // kSetupReady once prepared; anything else: not yet
    uint32_t reserved;
    alignas(8) uint64_t creator;  // the claiming process's identity; 0: unclaimed
};

constexpr uint32_t kSetupReady = 0x4B543438u;  // "KT48"

// A shared 64-bit word reached through a pointer or reference of its own,
// which must say that it is 8-aligned: on 32-bit x86 a uint64_t may be
// 4-aligned, and an atomic access to it becomes a call of a library that
// need not be free of locks.
typedef uint64_t shared_word64 __attribute__((aligned(8)));

static_assert(sizeof(SETUP_STAMP) == 16 && offsetof(SETUP_STAMP, creator) == 8 && alignof(SETUP_STAMP) == 8,
              "the claim is one aligned 64-bit word");

namespace layout {

// Raise when a shared record changes in a way the sizes do not show.
constexpr uint64_t kVersion = 3;

// The offset at which a field of the given alignment follows `end`.
constexpr size_t alignUp(size_t end, size_t alignment) { return (end + alignment - 1) / alignment * alignment; }

constexpr uint64_t mix(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xFFu;
        h *= 1099511628211ull;
    }
    return h;
}

template <typename... Values>
constexpr uint64_t mixAll(uint64_t h, Values... values) {
    ((h = mix(h, static_cast<uint64_t>(values))), ...);
    return h;
}

constexpr uint64_t kSetupLayout = mixAll(14695981039346656037ull, kVersion, sizeof(SETUP_STAMP));

}  // namespace layout

#endif
