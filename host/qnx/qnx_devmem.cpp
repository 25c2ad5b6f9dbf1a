// Device memory on the host: an emulated physical address space per
// session, held in one sparse POSIX shared-memory object. Pages cost
// memory only once written.

#include "kt48host.h"
#include "qnx_ext.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint64_t kPage = 4096;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1;
char g_name[NAME_MAX + 2];  // the session's object, to notice a change of session

// The descriptor of the session's physical space, opened (and sized)
// on first use; -1 with errno when it cannot be had.
int spaceFd() {
    char name[sizeof g_name];
    if (KT48Host_SystemName(KT48HOST_PHYSICAL_SPACE, name, sizeof name) != 0) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    if (g_fd >= 0 && std::strcmp(name, g_name) != 0) {  // a test switched sessions
        close(g_fd);
        g_fd = -1;
    }
    if (g_fd < 0) {
        int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            // Growing is idempotent; a concurrent creator sizes it alike.
            if (static_cast<uint64_t>(st.st_size) < KT48HOST_PHYSICAL_SPACE_SIZE &&
                ftruncate(fd, static_cast<off_t>(KT48HOST_PHYSICAL_SPACE_SIZE)) != 0) {
                int e = errno;
                close(fd);
                fd = -1;
                errno = e;
            }
        } else if (fd >= 0) {
            int e = errno;
            close(fd);
            fd = -1;
            errno = e;
        }
        if (fd >= 0) {
            g_fd = fd;
            std::strcpy(g_name, name);
        }
    }
    int fd = g_fd;
    pthread_mutex_unlock(&g_lock);
    return fd;
}

bool inSpace(uint64_t physical, size_t len) {
    return len != 0 && physical < KT48HOST_PHYSICAL_SPACE_SIZE &&
           len <= KT48HOST_PHYSICAL_SPACE_SIZE - physical;
}

}  // namespace

QNX_API void *mmap_device_memory(void *addr, size_t len, int prot, int flags, uint64_t physical) {
    if (flags != 0 || physical % kPage != 0 || !inSpace(physical, len) ||
        (prot & ~(PROT_READ | PROT_WRITE)) != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    int fd = spaceFd();
    if (fd < 0) return MAP_FAILED;
    return mmap(addr, len, prot, MAP_SHARED, fd, static_cast<off_t>(physical));
}

QNX_API int munmap_device_memory(void *addr, size_t len) { return munmap(addr, len); }

QNX_API uintptr_t mmap_device_io(size_t len, uint64_t io) {
    const size_t offset = static_cast<size_t>(io % kPage);  // below a page
    // The mapping, from the page's start, is len + offset bytes, which a
    // 32-bit size_t may not hold.
    if (!inSpace(io, len) || len > SIZE_MAX - offset) {
        errno = EINVAL;
        return MAP_DEVICE_FAILED;
    }
    void *p = mmap_device_memory(nullptr, len + offset, PROT_READ | PROT_WRITE, 0, io - offset);
    if (p == MAP_FAILED) return MAP_DEVICE_FAILED;
    return reinterpret_cast<uintptr_t>(p) + offset;
}

QNX_API int munmap_device_io(uintptr_t io, size_t len) {
    const uintptr_t offset = io % kPage;
    return munmap(reinterpret_cast<void *>(io - offset), len + offset);
}
