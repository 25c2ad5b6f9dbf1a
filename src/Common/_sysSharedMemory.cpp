// Named shared memory: handle-based regions over the platform's region
// services, and orva::SharedMemory, one typed value with a process-shared
// mutex directly on POSIX shared memory.

#include "kt48api/shm.h"

#include "_sysPlatform.h"
#include "_sysSetup.h"

#include <kt48layout/object.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" HSHAREDMEMORY CreateSharedMemory(const char *name, unsigned int size) {
    if (size == 0 || name == nullptr) return nullptr;
    HSHAREDMEMORY rec = static_cast<HSHAREDMEMORY>(std::calloc(1, sizeof(SHARED_MEMORY_RECORD)));
    if (rec == nullptr) return nullptr;
    rec->size = size;
    unsigned int h = 0, sz = 0;
    if (QelStd_SharedMemoryCreate(&h, &sz, name, size, 1) != 0) {
        std::free(rec);
        return nullptr;
    }
    int r = QelStd_SharedMemoryLink(&rec->address, h, sz, QELSTD_ACCESS_READWRITE);
    QelStd_SharedMemoryDelete(&h, name, QELSTD_RELEASE_HANDLE);
    if (r == 0) {
        rec->created = 1;
        return rec;
    }
    // A create that cannot map its region leaves no region behind.
    QelStd_SharedMemoryDelete(&h, name, QELSTD_REMOVE_REGION);
    std::free(rec);
    return nullptr;
}

extern "C" HSHAREDMEMORY OpenSharedMemory(const char *name, unsigned int /*size*/) {
    if (name == nullptr) return nullptr;
    HSHAREDMEMORY rec = static_cast<HSHAREDMEMORY>(std::calloc(1, sizeof(SHARED_MEMORY_RECORD)));
    if (rec == nullptr) return nullptr;
    unsigned int h = 0, sz = 0;
    if (QelStd_SharedMemoryCreate(&h, &sz, name, 1, 0) != 0) {
        std::free(rec);
        return nullptr;
    }
    int r = QelStd_SharedMemoryLink(&rec->address, h, sz, QELSTD_ACCESS_READWRITE);
    QelStd_SharedMemoryDelete(&h, name, QELSTD_RELEASE_HANDLE);
    if (r == 0) {
        rec->size = sz;
        rec->created = 0;
        return rec;
    }
    std::free(rec);
    return nullptr;
}

extern "C" void CloseSharedMemory(HSHAREDMEMORY handle) {
    if (handle == nullptr) return;
    if (handle->address != nullptr) {
        QelStd_SharedMemoryUnlink(handle->address, handle->size);
        handle->address = nullptr;
    }
    std::free(handle);
}

extern "C" void DeleteSharedMemory(const char *name) {
    if (name == nullptr) return;
    unsigned int h = 0;
    QelStd_SharedMemoryDelete(&h, name, QELSTD_REMOVE_REGION);
}

extern "C" int DeleteAllSharedMemory(void) {
    DIR *d = opendir_system(QELSTD_REGION_LISTING);
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unsigned int h = 0;
            QelStd_SharedMemoryDelete(&h, e->d_name, QELSTD_REMOVE_REGION);
        }
        closedir(d);
    }
    // A creator killed half-way may have left an object that is not a
    // region yet; no listing names it, so it is swept by its kind.
    shm_sweep_system();
    return rmdir_system(QELSTD_REGION_LISTING);
}

extern "C" void *GetSharedMemoryPtr(HSHAREDMEMORY handle) {
    return handle ? handle->address : nullptr;
}

extern "C" unsigned int GetSharedMemorySize(HSHAREDMEMORY handle) {
    return handle ? handle->size : 0;
}

extern "C" HSHAREDMEMORY OpenSharedMemoryAtPhysical(const char *, unsigned int, unsigned int) {
    return nullptr;
}

namespace orva {

namespace {

template <typename T>
bool initMutex(SharedObject<T> *obj) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Robust: a process that dies holding the mutex does not stop every
    // later user; the next locker gets EOWNERDEAD and recovers it.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&obj->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0;
}

}  // namespace

template <typename T>
SharedMemory<T>::SharedMemory(const char *objectName) : mapped(false), data(nullptr), mutex(nullptr) {
    const char *given = objectName ? objectName : "";
    name = given[0] == '/' ? given : std::string("/") + given;
    const off_t size = static_cast<off_t>(sizeof(SharedObject<T>));

    // The object appears complete or not at all: an existing one is only
    // checked for its size (a different build's is refused).
    errno = 0;
    int fd = shm_create_system(name.c_str(), size, 0777);
    if (fd < 0 && errno == EEXIST) {
        errno = 0;
        fd = shm_open_system(name.c_str(), O_RDWR, 0777);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_size != size)) {
            close(fd);
            return;
        }
    }
    if (fd < 0) return;
    errno = 0;
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return;
    auto *obj = static_cast<SharedObject<T> *>(p);
    if (Setup_Claim(&obj->setup)) {
        if (!initMutex(obj)) {
            Setup_Abandon(&obj->setup);
            munmap(p, static_cast<size_t>(size));
            return;
        }
        Setup_Done(&obj->setup);
    }
    mutex = new (std::nothrow) pthread_mutex_t *(&obj->mutex);
    if (mutex == nullptr) {
        munmap(p, static_cast<size_t>(size));
        return;
    }
    data = &obj->value;
    mapped = true;
}

template <typename T>
SharedMemory<T>::~SharedMemory() {
    delete mutex;  // the mutex itself stays as it is, for the other processes
    mutex = nullptr;
    if (mapped) {
        errno = 0;
        munmap(data, sizeof(SharedObject<T>));
    }
}

template class SharedMemory<unsigned int>;

}  // namespace orva
