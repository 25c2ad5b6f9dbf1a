// The processes that hold a shared object open, and the exit hook that
// leaves a normally ending process's opens with its objects.

#include "_sysOpeners.h"

#include "_sysLog.h"

#include <pthread.h>

#include <cstdlib>

namespace {

const char kSourceFile[] = "Common/_sysOpeners";

// Whether a record's process still runs; self needs no look.
bool alive(uint64_t process, procid_t self) { return process == self || procid_alive(process) != 0; }

// Frees a record. Its process identity alone says whether it is in use,
// so one store frees it whatever a dying writer left in its count.
void freeRecord(OPENER_RECORD &r) { __atomic_store_n(&r.process, uint64_t{0}, __ATOMIC_RELEASE); }

void logReclaim(const char *function, const char *what, int index, uint64_t process) {
    const int pid = procid_pid(process);
    if (index >= 0)
        KT48_LOG(4, __LINE__, function, "WARNING %s %d opens of dead process %d reclaimed", what, index, pid);
    else
        KT48_LOG(4, __LINE__, function, "WARNING %s opens of dead process %d reclaimed", what, pid);
}

// Takes back a dead process's record. A record with no open left (its
// process died between its last close and freeing it) goes quietly.
void reclaimRecord(OPENER_RECORD &r, const char *function, const char *what, int index) {
    const uint64_t process = r.process;
    const uint32_t count = r.count;
    freeRecord(r);
    if (count != 0) logReclaim(function, what, index, process);
}

OPENER_RECORD *recordOf(OPENERS *openers, procid_t self) {
    for (OPENER_RECORD &r : openers->records)
        if (r.process == self) return &r;
    return nullptr;
}

OPENER_RECORD *freeRecordIn(OPENERS *openers) {
    for (OPENER_RECORD &r : openers->records)
        if (r.process == 0) return &r;
    return nullptr;
}

// The exit hooks of the families.
constexpr int kHooks = 4;
pthread_mutex_t g_hooksLock = PTHREAD_MUTEX_INITIALIZER;
OpenersKeepHook g_hooks[kHooks] = {};
int g_hookCount = 0;
// The process that registered last. The exit handler and the hooks are
// inherited by a forked child, which holds none of its parent's opens:
// in a child that registers nothing of its own they do not run.
procid_t g_registeredBy = 0;
pthread_once_t g_handlerOnce = PTHREAD_ONCE_INIT;
bool g_handlerInstalled = false;

// Reads the registry without its lock: a forked child may have inherited
// the lock held by a thread that does not exist in it.
void keepOpensAtExit() {
    const procid_t self = procid_self();
    if (__atomic_load_n(&g_registeredBy, __ATOMIC_ACQUIRE) != self) return;
    const int count = __atomic_load_n(&g_hookCount, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count; ++i) g_hooks[i](self);
}

void installHandler() { g_handlerInstalled = std::atexit(keepOpensAtExit) == 0; }

}  // namespace

void Openers_Add(OPENERS *openers, procid_t self, const char *function, const char *what, int index) {
    if (OPENER_RECORD *own = recordOf(openers, self)) {
        ++own->count;
        return;
    }
    OPENER_RECORD *r = freeRecordIn(openers);
    if (r == nullptr) {
        Openers_Reclaim(openers, self, function, what, index);
        r = freeRecordIn(openers);
    }
    if (r == nullptr) {
        ++openers->kept;
        return;
    }
    // The count first: until the identity is written the record is free.
    r->count = 1;
    __atomic_store_n(&r->process, self, __ATOMIC_RELEASE);
}

bool Openers_Remove(OPENERS *openers, procid_t self) {
    if (OPENER_RECORD *own = recordOf(openers, self)) {
        if (own->count > 1) {
            --own->count;
        } else {
            own->count = 0;
            freeRecord(*own);
        }
        return true;
    }
    if (openers->kept == 0) return false;
    --openers->kept;
    return true;
}

uint32_t Openers_Reclaim(OPENERS *openers, procid_t self, const char *function, const char *what, int index) {
    uint32_t dropped = 0;
    for (OPENER_RECORD &r : openers->records) {
        if (r.process == 0 || alive(r.process, self)) continue;
        dropped += r.count;
        reclaimRecord(r, function, what, index);
    }
    return dropped;
}

bool Openers_Held(const OPENERS *openers, procid_t self) {
    if (openers->kept != 0) return true;
    for (const OPENER_RECORD &r : openers->records)
        if (r.process != 0 && r.count != 0 && alive(r.process, self)) return true;
    return false;
}

void Openers_Keep(OPENERS *openers, procid_t self) {
    OPENER_RECORD *own = recordOf(openers, self);
    if (own == nullptr) return;
    // Kept before the record goes: a kill in between counts the opens
    // twice, and the record, whose process is dead then, is taken back.
    openers->kept += own->count;
    freeRecord(*own);
}

uint32_t Openers_Total(const OPENERS *openers) {
    uint32_t total = openers->kept;
    for (const OPENER_RECORD &r : openers->records)
        if (r.process != 0) total += r.count;
    return total;
}

void Openers_Clear(OPENERS *openers) {
    for (OPENER_RECORD &r : openers->records) {
        r.process = 0;
        r.count = 0;
    }
    openers->kept = 0;
}

void Openers_KeepAtExit(OpenersKeepHook hook, const char *function) {
    pthread_once(&g_handlerOnce, installHandler);
    pthread_mutex_lock(&g_hooksLock);
    int at = 0;
    while (at < g_hookCount && g_hooks[at] != hook) ++at;
    if (at == g_hookCount && at < kHooks) {
        g_hooks[at] = hook;
        __atomic_store_n(&g_hookCount, at + 1, __ATOMIC_RELEASE);
    }
    const bool registered = g_handlerInstalled && at < g_hookCount;
    if (registered) __atomic_store_n(&g_registeredBy, procid_self(), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_hooksLock);
    if (!registered) KT48_LOG(4, __LINE__, function, "ERROR exit hook cannot be registered");
}
