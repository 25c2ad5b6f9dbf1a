// The system semaphore table "KT48_SEMAPHORE_TABLE".
#ifndef KT48LAYOUT_SEMAPHORE_H
#define KT48LAYOUT_SEMAPHORE_H

#include "setup.h"

constexpr uint32_t kSemaphoreEntries = 256;
constexpr size_t kSemaphoreNameMax = 32;

// One entry.
struct SEMAPHORE_TABLE_ENTRY {
    char name[36];       // NUL-terminated, at most 32 characters; "" marks a free entry
    uint32_t openCount;  // processes that hold the semaphore open
};

// The region: the entries, which a new region's zeros leave free, then
// the set-up stamp.
struct SEMAPHORE_TABLE {
    SEMAPHORE_TABLE_ENTRY entries[kSemaphoreEntries];
    SETUP_STAMP setup;
};

static_assert(sizeof(SEMAPHORE_TABLE_ENTRY) == 40 && offsetof(SEMAPHORE_TABLE_ENTRY, openCount) == 36,
              "a table entry is its name then its count");
static_assert(offsetof(SEMAPHORE_TABLE, setup) == 10240, "256 entries of 40 bytes, then the stamp");

namespace layout {
constexpr uint64_t kSemaphoreLayout = mixAll(kSetupLayout, sizeof(SEMAPHORE_TABLE_ENTRY), sizeof(SEMAPHORE_TABLE));
}

#endif
