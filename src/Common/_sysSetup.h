// The one way a shared table is set up. Whoever first finds a table
// unprepared claims it with its process identity, prepares it and marks
// it ready; every other user waits for the mark. A claim whose process
// died before the mark is taken over, so a creator killed half-way
// leaves a table the next user prepares again. Callers that set up under
// the table's own lock never wait: nobody else can hold a live claim.
#ifndef KT48_SYSSETUP_H
#define KT48_SYSSETUP_H

#include "kt48api/shm.h"

#include <kt48layout/setup.h>

// Maps the region `name` of `size` bytes, creating it zero-filled when
// it is missing; a create that loses the race to another process links
// the winner's region. *created tells which. Null when neither works or
// the region found is smaller than `size` (laid out by another build).
HSHAREDMEMORY Setup_CreateOrLink(const char *name, unsigned int size, bool *created);

// True when the caller must prepare the table now and then call
// Setup_Done; false once it is ready.
bool Setup_Claim(SETUP_STAMP *stamp);
void Setup_Done(SETUP_STAMP *stamp);
// Gives a claim back unprepared, after a preparation that failed.
void Setup_Abandon(SETUP_STAMP *stamp);

// Marks a ready table unprepared, so that the next Setup_Claim prepares
// it afresh. The caller holds the lock that serialises its set-up.
void Setup_Reset(SETUP_STAMP *stamp);

// Claims and prepares in one step: prepare() runs at most once per
// preparation of the table.
template <typename Prepare>
void Setup_Table(SETUP_STAMP *stamp, Prepare prepare) {
    if (!Setup_Claim(stamp)) return;
    prepare();
    Setup_Done(stamp);
}

#endif
