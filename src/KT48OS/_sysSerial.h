// The readiness wait of serial handles, for the file calls too.
#ifndef KT48_SYSSERIAL_H
#define KT48_SYSSERIAL_H

#include "kt48api/types.h"

#include <cstdint>

// The table's key of a descriptor.
inline void *Serial_Key(int handle) { return reinterpret_cast<void *>(static_cast<intptr_t>(handle)); }

// Waits until handle reports one of poll's events, for at most timeoutMs
// (INFINITE: without limit; 0: one look) to a monotonic deadline that a
// signal does not move. poll's revents; 0 when the time passed; -1 when
// the wait failed (errno, EBADF for a handle that is not open).
int Serial_WaitReady(int handle, short events, DWORD timeoutMs);

#endif
