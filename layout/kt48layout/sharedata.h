// Shared-data blocks whose records the interface itself defines: the
// record behind _sys_LinkRomData and the in-process semaphore table.
#ifndef KT48LAYOUT_SHAREDATA_H
#define KT48LAYOUT_SHAREDATA_H

#include "setup.h"

#include "kt48api/memory.h"
#include "kt48api/sync.h"

// The size follows one pointer, so it sits at 4 where addresses are 32-bit and at 8 on a 64-bit
// host.
static_assert(offsetof(ROM_DATA_RECORD, address) == 0 && offsetof(ROM_DATA_RECORD, size) == sizeof(void *),
              "a ROM record is the first mapping's address, then the size");
static_assert(offsetof(SEM_IN_PROC_ENTRY, reserved) == 32 && offsetof(SEM_IN_PROC_ENTRY, cs) % alignof(void *) == 0,
              "an in-process entry is its name, a reserved word, then the critical section's address");

// Exact sizes are checked only where pointers are 4 bytes; a 64-bit host's wider addresses give
// other sizes, so it passes.
static_assert(sizeof(void *) != 4 || (sizeof(ROM_DATA_RECORD) == 8 && sizeof(SEM_IN_PROC_ENTRY) == 40),
              "an 8-byte ROM record and 40-byte in-process entries where addresses are 32-bit, as on the target");
// With 40-byte entries, 640 bytes holds 16 of them.
static_assert(sizeof(void *) != 4 || SEM_IN_PROC_ENTRIES * sizeof(SEM_IN_PROC_ENTRY) == 640,
              "the in-process table is a block of 640 bytes on the target");

namespace layout {
// A build whose record sizes differ changes the signature, and Layout_Check refuses it.
constexpr uint64_t kShareDataLayout = mixAll(kSetupLayout, sizeof(ROM_DATA_RECORD), sizeof(SEM_IN_PROC_ENTRY));
}

#endif
