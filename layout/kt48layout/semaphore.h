// The system semaphore table "KT48_SEMAPHORE_TABLE".
#ifndef KT48LAYOUT_SEMAPHORE_H
#define KT48LAYOUT_SEMAPHORE_H

#include "openers.h"
#include "setup.h"

constexpr uint32_t kSemaphoreEntries = 256;
constexpr size_t kSemaphoreNameMax = 32;

// One entry.
struct SEMAPHORE_TABLE_ENTRY {
    char name[36];       // NUL-terminated, at most 32 characters; "" marks a free entry
    uint32_t openCount;  // processes that hold the semaphore open
};

// The region: the entries, which a new region's zeros leave free, the
// processes behind each entry's open count, then the set-up stamp. The
// openers of an entry change with its count, under the table lock and
// the entry's count guard.
struct SEMAPHORE_TABLE {
    SEMAPHORE_TABLE_ENTRY entries[kSemaphoreEntries];
    OPENERS openers[kSemaphoreEntries];
    SETUP_STAMP setup;
};

static_assert(sizeof(SEMAPHORE_TABLE_ENTRY) == 40 && offsetof(SEMAPHORE_TABLE_ENTRY, openCount) == 36,
              "a table entry is its name then its count");
static_assert(offsetof(SEMAPHORE_TABLE, openers) == 10240 &&
                  offsetof(SEMAPHORE_TABLE, openers) < offsetof(SEMAPHORE_TABLE, setup),
              "256 entries of 40 bytes, then their openers, then the stamp");

namespace layout {
constexpr uint64_t kSemaphoreLayout = mixAll(kSetupLayout, sizeof(SEMAPHORE_TABLE_ENTRY),
                                             offsetof(SEMAPHORE_TABLE, openers), sizeof(SEMAPHORE_TABLE));
}

#endif
