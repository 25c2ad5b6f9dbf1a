// The shared-data registry: named blocks that every process can reach,
// on named shared memory, with a per-process list of the blocks the
// process holds so that a second link reuses its mapping. One system
// mutex, "KT48_MEM_MUTEX", serialises every create, link and delete of
// every process.

#include "kt48api/internal.h"
#include "kt48api/memory.h"
#include "kt48api/shm.h"
#include "kt48api/sync.h"

#include "_sysShareData.h"

#include "../KT48Exclude/_sysMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

MEM_MAP_LIST *pMemMapList = nullptr;

namespace {

const char kRegistryLockName[] = "KT48_MEM_MUTEX";
constexpr size_t kNameBuffer = 32;

// Copies a valid name (1..31 characters) into a zeroed buffer.
bool checkName(const char *name, char (&out)[kNameBuffer]) {
    if (name == nullptr || name[0] == '\0') return false;
    const size_t length = strnlen(name, kNameBuffer);
    if (length >= kNameBuffer) return false;
    std::memset(out, 0, sizeof out);
    std::memcpy(out, name, length);
    return true;
}

void lockRegistry(MEM_MAP_LIST *list, const char *function) {
    Mutex_LockHandle(list->mutex, kRegistryLockName, function);
}

MEM_MAP_ENTRY *lookup(MEM_MAP_LIST *list, const char *name) {
    for (MEM_MAP_ENTRY *e = list->head; e != nullptr; e = e->next)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

void append(MEM_MAP_LIST *list, MEM_MAP_ENTRY *e) {
    e->next = nullptr;
    e->previous = list->tail;
    if (list->count == 0) {
        list->head = e;
    } else {
        list->tail->next = e;
    }
    list->tail = e;
    ++list->count;
}

void unlink(MEM_MAP_LIST *list, MEM_MAP_ENTRY *e) {
    if (e->previous != nullptr)
        e->previous->next = e->next;
    else
        list->head = e->next;
    if (e->next != nullptr)
        e->next->previous = e->previous;
    else
        list->tail = e->previous;
    --list->count;
    e->next = nullptr;
    e->previous = nullptr;
}

MEM_MAP_ENTRY *newEntry(const char *name) {
    auto *e = static_cast<MEM_MAP_ENTRY *>(_sys_ProcessHeapAlloc(HEAP_ZERO_MEMORY, sizeof(MEM_MAP_ENTRY)));
    if (e != nullptr) std::memcpy(e->name, name, kNameBuffer);
    return e;
}

void dropEntry(MEM_MAP_LIST *list, MEM_MAP_ENTRY *e) {
    unlink(list, e);
    _sys_ProcessHeapFree(nullptr, e);
}

// The files this process has mapped for _sys_LinkRomData. A mapping
// made in one process is at an address of that process only: each
// process maps the file itself, once.
struct RomMapping {
    RomMapping *next;
    char blockName[kNameBuffer];
    void *address;
    uint32_t size;
};
pthread_mutex_t g_romLock = PTHREAD_MUTEX_INITIALIZER;
RomMapping *g_romMappings = nullptr;

RomMapping *romMappingOf(const char *blockName) {
    for (RomMapping *m = g_romMappings; m != nullptr; m = m->next)
        if (std::strcmp(m->blockName, blockName) == 0) return m;
    return nullptr;
}

}  // namespace

int Memory_Init() {
    if (pMemMapList != nullptr) return 0;
    auto *list = static_cast<MEM_MAP_LIST *>(_sys_ProcessHeapAlloc(HEAP_ZERO_MEMORY, sizeof(MEM_MAP_LIST)));
    if (list == nullptr) return SHAREDATA_ERROR;
    list->mutex = _sys_CreateMutex(nullptr, TRUE, kRegistryLockName);
    if (list->mutex == nullptr) _sys_Exit();  // no registry can work without it
    // The process that made the mutex holds it now; elsewhere this does nothing.
    _sys_MutexUnlock(list->mutex);
    pMemMapList = list;
    return 0;
}

int Memory_Term() {
    MEM_MAP_LIST *list = pMemMapList;
    if (list == nullptr) return SHAREDATA_ERROR;
    lockRegistry(list, "Memory_Term");
    // The blocks themselves stay: they belong to the system.
    while (list->count != 0) dropEntry(list, list->head);
    _sys_MutexUnlock(list->mutex);
    _sys_DeleteMutex(list->mutex);
    pMemMapList = nullptr;
    _sys_ProcessHeapFree(nullptr, list);
    return 0;
}

extern "C" int _sys_CreateShareData(const char *name, unsigned long size, void **address) {
    if (address == nullptr) return SHAREDATA_ERROR;
    *address = nullptr;
    char key[kNameBuffer];
    MEM_MAP_LIST *list = pMemMapList;
    // Sizes are 32-bit: a larger one is refused rather than cut short.
    if (!checkName(name, key) || size == 0 || size > UINT32_MAX || list == nullptr) return SHAREDATA_ERROR;

    lockRegistry(list, "_sys_CreateShareData");
    int result = SHAREDATA_ERROR;
    MEM_MAP_ENTRY *e = lookup(list, key) == nullptr ? newEntry(key) : nullptr;
    if (e != nullptr) {
        append(list, e);
        HSHAREDMEMORY h = CreateSharedMemory(key, static_cast<unsigned int>(size));
        void *block = h != nullptr ? GetSharedMemoryPtr(h) : nullptr;
        if (block != nullptr) {
            e->handle = h;
            *address = block;
            result = 0;
        } else {
            if (h != nullptr) {
                CloseSharedMemory(h);
                DeleteSharedMemory(key);
            }
            dropEntry(list, e);
        }
    }
    _sys_MutexUnlock(list->mutex);
    return result;
}

extern "C" int _sys_LinkShareData(const char *name, void **address, unsigned long *size) {
    if (address == nullptr) return SHAREDATA_ERROR;
    *address = nullptr;
    char key[kNameBuffer];
    MEM_MAP_LIST *list = pMemMapList;
    if (size == nullptr || !checkName(name, key) || list == nullptr) return SHAREDATA_ERROR;
    *size = 0;

    lockRegistry(list, "_sys_LinkShareData");
    int result = SHAREDATA_ERROR;
    if (MEM_MAP_ENTRY *known = lookup(list, key)) {
        auto *h = static_cast<HSHAREDMEMORY>(known->handle);
        if (void *block = GetSharedMemoryPtr(h)) {
            *address = block;
            *size = GetSharedMemorySize(h);
            result = 0;
        }
    } else if (MEM_MAP_ENTRY *e = newEntry(key)) {
        append(list, e);
        HSHAREDMEMORY h = OpenSharedMemory(key, 0);
        void *block = h != nullptr ? GetSharedMemoryPtr(h) : nullptr;
        if (block != nullptr) {
            e->handle = h;
            *address = block;
            *size = GetSharedMemorySize(h);
            result = 0;
        } else {
            CloseSharedMemory(h);
            dropEntry(list, e);
        }
    }
    _sys_MutexUnlock(list->mutex);
    return result;
}

extern "C" int _sys_DeleteShareData(const char *name) {
    char key[kNameBuffer];
    MEM_MAP_LIST *list = pMemMapList;
    if (!checkName(name, key) || list == nullptr) return SHAREDATA_ERROR;
    lockRegistry(list, "_sys_DeleteShareData");
    MEM_MAP_ENTRY *e = lookup(list, key);
    if (e != nullptr) {
        unlink(list, e);
        if (e->handle != nullptr) CloseSharedMemory(static_cast<HSHAREDMEMORY>(e->handle));
        // Removed under the lock, which every process's creates take too:
        // removed later, it could be a block created anew meanwhile.
        DeleteSharedMemory(key);
    }
    _sys_MutexUnlock(list->mutex);
    if (e == nullptr) return SHAREDATA_ERROR;  // not this process's: the block stays for its holders
    _sys_ProcessHeapFree(nullptr, e);
    return 0;
}

int ShareData_CreateOrLink(const char *name, unsigned long size, void **address, unsigned long *actual) {
    if (_sys_LinkShareData(name, address, actual) == 0) return 0;
    if (_sys_CreateShareData(name, size, address) == 0) {
        *actual = size;
        return 0;
    }
    return _sys_LinkShareData(name, address, actual);
}

extern "C" int _sys_LinkRomData(const char *path, void **address, unsigned long *size) {
    if (address == nullptr) return SHAREDATA_ERROR;
    if (path == nullptr || size == nullptr) {
        *address = nullptr;
        return SHAREDATA_ERROR;
    }
    const size_t length = strnlen(path, 28);
    // Refused before anything is written: the caller's values stay.
    if (length == 0 || length > 27) return SHAREDATA_ERROR;  // the block name would not fit
    *address = nullptr;
    *size = 0;
    char blockName[kNameBuffer] = {};
    std::memcpy(blockName, path, length);
    std::memcpy(blockName + length, "_rom", 4);
    for (char &c : blockName)
        if (c == '/') c = '_';

    void *block = nullptr;
    unsigned long blockSize = 0;
    // A new block reads as zeros: no file mapped yet. A create that
    // fails lost the race to another first user, whose block it links.
    if (ShareData_CreateOrLink(blockName, sizeof(ROM_DATA_RECORD), &block, &blockSize) != 0) return SHAREDATA_ERROR;
    if (blockSize < sizeof(ROM_DATA_RECORD)) {
        *address = nullptr;  // a block of that name that is not a record
        return SHAREDATA_ERROR;
    }
    auto *record = static_cast<ROM_DATA_RECORD *>(block);

    pthread_mutex_lock(&g_romLock);
    int result = 0;
    if (RomMapping *known = romMappingOf(blockName)) {
        *address = known->address;
        *size = known->size;
    } else {
        result = SHAREDATA_ERROR;
        *address = nullptr;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
            void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            auto *m = static_cast<RomMapping *>(_sys_ProcessHeapAlloc(HEAP_ZERO_MEMORY, sizeof(RomMapping)));
            if (p != MAP_FAILED && m != nullptr) {
                std::memcpy(m->blockName, blockName, sizeof blockName);
                m->address = p;
                m->size = static_cast<uint32_t>(st.st_size);
                m->next = g_romMappings;
                g_romMappings = m;
                // The shared record keeps the first mapping and the size.
                if (record->address == nullptr) {
                    record->address = p;
                    record->size = m->size;
                }
                *address = p;
                *size = m->size;
                result = 0;
            } else {
                if (p != MAP_FAILED) munmap(p, static_cast<size_t>(st.st_size));
                _sys_ProcessHeapFree(nullptr, m);
            }
        }
        if (fd >= 0) close(fd);
    }
    pthread_mutex_unlock(&g_romLock);
    return result;
}
