// Shared layout of the system semaphore table.
#ifndef KT48_SYSSEM_H
#define KT48_SYSSEM_H

#include <cstddef>
#include <cstdint>

// One entry of "KT48_SEMAPHORE_TABLE".
struct SEMAPHORE_TABLE_ENTRY {
    char name[36];      // NUL-terminated, at most 32 characters; "" marks a free entry
    uint32_t openCount; // processes that hold the semaphore open
};

static_assert(sizeof(SEMAPHORE_TABLE_ENTRY) == 40 && offsetof(SEMAPHORE_TABLE_ENTRY, openCount) == 36,
              "a table entry is its name then its count");

constexpr size_t kSemaphoreNameMax = 32;

#endif
