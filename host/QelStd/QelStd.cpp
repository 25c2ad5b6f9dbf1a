// Platform standard library on the host: named memory regions on POSIX
// shared memory, listed one entry per region under "/tmp/SHM/".
//
// A region handle is an index into this process's table of open region
// descriptors. A region appears under its name only once complete
// (shm_create_system), so nobody ever opens a region of the wrong size or
// one that is still being made. Its listing entry exists whenever the
// region does, so that the listing finds every region of the system.

#include "QelStd.h"

#include "kt48host.h"
#include "qnx_ext.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#define QELSTD_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kListing[] = QELSTD_REGION_LISTING;
constexpr unsigned int kMaxHandles = 1024;

struct HandleTable {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int fd[kMaxHandles];
    bool used[kMaxHandles];
};

HandleTable g_handles;

bool validRegionName(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr && std::strlen(name) <= NAME_MAX;
}

// "/<name>", the region's object under its target name.
bool objectName(const char *region, char *out, size_t size) {
    int n = std::snprintf(out, size, "/%s", region);
    if (n < 0 || static_cast<size_t>(n) >= size) return false;
    // The instance's name of it must fit the host's limit too.
    char system[NAME_MAX + 2];
    return KT48Host_SystemName(out, system, sizeof system) == 0 && std::strlen(system) <= NAME_MAX;
}

bool listingDir(char *out, size_t size) { return KT48Host_SystemName(kListing, out, size) == 0; }

int unlinkObject(const char *object) {
    char system[NAME_MAX + 2];
    if (KT48Host_SystemName(object, system, sizeof system) != 0) return -1;
    return shm_unlink(system);
}

unsigned int allocHandle(int fd) {
    unsigned int h = 0;
    pthread_mutex_lock(&g_handles.lock);
    for (unsigned int i = 0; i < kMaxHandles; ++i) {
        if (!g_handles.used[i]) {
            g_handles.used[i] = true;
            g_handles.fd[i] = fd;
            h = i + 1;
            break;
        }
    }
    pthread_mutex_unlock(&g_handles.lock);
    return h;
}

int handleFd(unsigned int h) {
    int fd = -1;
    pthread_mutex_lock(&g_handles.lock);
    if (h >= 1 && h <= kMaxHandles && g_handles.used[h - 1]) fd = g_handles.fd[h - 1];
    pthread_mutex_unlock(&g_handles.lock);
    return fd;
}

void releaseHandle(unsigned int h) {
    int fd = -1;
    pthread_mutex_lock(&g_handles.lock);
    if (h >= 1 && h <= kMaxHandles && g_handles.used[h - 1]) {
        fd = g_handles.fd[h - 1];
        g_handles.used[h - 1] = false;
    }
    pthread_mutex_unlock(&g_handles.lock);
    if (fd >= 0) close(fd);
}

bool entryPath(const char *region, char *dir, size_t dirSize, char *path, size_t pathSize) {
    if (!listingDir(dir, dirSize)) return false;
    int n = std::snprintf(path, pathSize, "%s%s", dir, region);
    return n >= 0 && static_cast<size_t>(n) < pathSize;
}

bool addListingEntry(const char *region) {
    char dir[PATH_MAX], path[PATH_MAX];
    if (!entryPath(region, dir, sizeof dir, path, sizeof path)) return false;
    // A start-up clean-up may take the directory away between the two steps.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != ENOENT || (mkdir(dir, 0777) != 0 && errno != EEXIST)) return false;
    }
    return false;
}

void removeListingEntry(const char *region) {
    char dir[PATH_MAX], path[PATH_MAX];
    if (!entryPath(region, dir, sizeof dir, path, sizeof path)) return;
    unlink(path);
}

bool objectExists(const char *object) {
    int fd = shm_open_system(object, O_RDONLY, 0);
    if (fd < 0) return errno != ENOENT;  // one we may not open is there all the same
    close(fd);
    return true;
}

// Takes the entry of a region whose object is gone. A creator of the
// same name may have made its object meanwhile; its entry is then
// written back, as a region must never be without one.
void dropListingEntry(const char *region, const char *object) {
    removeListingEntry(region);
    if (objectExists(object)) addListingEntry(region);
}

}  // namespace

QELSTD_API int QelStd_ProcessInitialize(void) { return 0; }

QELSTD_API int QelStd_SharedMemoryCreate(unsigned int *handle, unsigned int *size, const char *name,
                                         unsigned int reqSize, int create) {
    if (handle == nullptr || size == nullptr || !validRegionName(name)) return -1;
    char object[NAME_MAX + 2];
    if (!objectName(name, object, sizeof object)) return -1;
    int fd;
    unsigned int actual;
    if (create) {
        if (reqSize == 0) return -1;
        // The entry is written before the region appears and again after:
        // whatever a creator killed on the way leaves (the entry alone, or
        // both), the start-up clean-up finds it from the listing, and a
        // delete of the name that ran in between cannot leave the new
        // region unlisted.
        if (!addListingEntry(name)) return -1;
        fd = shm_create_system(object, static_cast<off_t>(reqSize), 0666);
        if (fd < 0) {
            if (errno != EEXIST) dropListingEntry(name, object);  // else it is the holder's entry
            return -1;
        }
        if (!addListingEntry(name)) {
            unlinkObject(object);
            dropListingEntry(name, object);
            close(fd);
            return -1;
        }
        actual = reqSize;
    } else {
        fd = shm_open_system(object, O_RDWR, 0);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 0xFFFFFFFFll) {
            close(fd);
            return -1;
        }
        actual = static_cast<unsigned int>(st.st_size);
    }
    unsigned int h = allocHandle(fd);
    if (h == 0) {
        if (create) {
            unlinkObject(object);
            dropListingEntry(name, object);
        }
        close(fd);
        return -1;
    }
    *handle = h;
    *size = actual;
    return 0;
}

QELSTD_API int QelStd_SharedMemoryLink(void **address, unsigned int handle, unsigned int size,
                                       int access) {
    if (address == nullptr || size == 0) return -1;
    int prot;
    switch (access) {
        case QELSTD_ACCESS_READ: prot = PROT_READ; break;
        case QELSTD_ACCESS_WRITE: prot = PROT_WRITE; break;
        case QELSTD_ACCESS_READWRITE: prot = PROT_READ | PROT_WRITE; break;
        default: return -1;
    }
    int fd = handleFd(handle);
    if (fd < 0) return -1;
    void *p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    *address = p;
    return 0;
}

QELSTD_API int QelStd_SharedMemoryDelete(unsigned int *handle, const char *name, int mode) {
    if (handle == nullptr) return -1;
    if (mode != QELSTD_RELEASE_HANDLE && mode != QELSTD_REMOVE_REGION) return -1;
    if (*handle != 0) {
        releaseHandle(*handle);
        *handle = 0;
    }
    if (mode == QELSTD_RELEASE_HANDLE) return 0;
    if (!validRegionName(name)) return -1;
    char object[NAME_MAX + 2];
    if (!objectName(name, object, sizeof object)) return -1;
    // The object goes first: a deleter killed in between leaves an entry
    // without a region, which the clean-up removes.
    int rc = unlinkObject(object);
    dropListingEntry(name, object);
    return rc == 0 ? 0 : -1;
}

QELSTD_API int QelStd_SharedMemoryUnlink(void *address, unsigned int size) {
    if (address == nullptr || size == 0) return -1;
    return munmap(address, size) == 0 ? 0 : -1;
}
