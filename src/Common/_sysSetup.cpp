// Set-up of shared tables: create or link, claim, prepare, mark ready.

#include "_sysSetup.h"

#include "_sysPlatform.h"

#include <ctime>

HSHAREDMEMORY Setup_CreateOrLink(const char *name, unsigned int size, bool *created) {
    *created = false;
    HSHAREDMEMORY h = OpenSharedMemory(name, size);
    if (h == nullptr) {
        h = CreateSharedMemory(name, size);
        *created = h != nullptr;
        if (h == nullptr) h = OpenSharedMemory(name, size);  // lost the race to another creator
    }
    if (h != nullptr && (GetSharedMemoryPtr(h) == nullptr || GetSharedMemorySize(h) < size)) {
        // Not a table of this build: it stays for whoever made it; a
        // region this call made goes again.
        CloseSharedMemory(h);
        if (*created) DeleteSharedMemory(name);
        *created = false;
        return nullptr;
    }
    return h;
}

bool Setup_Claim(SETUP_STAMP *stamp) {
    const procid_t self = procid_self();
    for (;;) {
        if (__atomic_load_n(&stamp->state, __ATOMIC_ACQUIRE) == kSetupReady) return false;
        uint64_t holder = __atomic_load_n(&stamp->creator, __ATOMIC_ACQUIRE);
        if ((holder == 0 || !procid_alive(holder)) &&
            __atomic_compare_exchange_n(&stamp->creator, &holder, self, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return true;
        // Another live process prepares it: its work takes microseconds.
        timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
}

void Setup_Done(SETUP_STAMP *stamp) { __atomic_store_n(&stamp->state, kSetupReady, __ATOMIC_RELEASE); }

void Setup_Abandon(SETUP_STAMP *stamp) { __atomic_store_n(&stamp->creator, uint64_t{0}, __ATOMIC_RELEASE); }

void Setup_Reset(SETUP_STAMP *stamp) {
    __atomic_store_n(&stamp->state, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&stamp->creator, uint64_t{0}, __ATOMIC_RELEASE);
}
