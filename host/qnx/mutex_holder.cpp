// The holder of a mutex as the host's C library records it: the mutex word
// of a robust (or error-checking) mutex holds the holder's kernel thread id,
// which the kernel replaces by its owner-died mark when that thread ends
// holding it; the owner field keeps the last holder's id either way.

#include "qnx_ext.h"

#include <linux/futex.h>

#define QNX_API extern "C" __attribute__((visibility("default")))

QNX_API int qnx_mutex_holder(const pthread_mutex_t *copy, int *ownerDied) {
    if (ownerDied != nullptr) *ownerDied = 0;
    if (copy == nullptr) return 0;
    const auto word = static_cast<unsigned int>(copy->__data.__lock);
    const int owner = copy->__data.__owner;
    const auto fromWord = static_cast<int>(word & FUTEX_TID_MASK);
    // A plain mutex's word counts (1: locked, 2: with waiters); only the
    // robust kinds keep an id in it, and no user thread has id 1 or 2.
    if (fromWord > 2) return fromWord;
    if ((word & FUTEX_OWNER_DIED) != 0) {
        if (ownerDied != nullptr) *ownerDied = 1;
        return owner > 0 ? owner : 0;
    }
    return word != 0 && owner > 0 ? owner : 0;
}
