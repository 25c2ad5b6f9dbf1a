// System-wide names of the objects the library reaches directly, mapped
// into the current system instance, and the program's name.

#include "kt48host.h"
#include "qnx_ext.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kShmDir[] = "/dev/shm";  // where the host keeps POSIX shared memory

bool systemName(const char *name, char *out, size_t size) {
    if (name == nullptr || KT48Host_SystemName(name, out, size) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Objects still being made carry names of their own kind: target names
// beginning thus, which the instance's naming turns into names of that
// instance, so that its start-up clean-up finds and removes them.
constexpr char kUnfinished[] = "/.kt48new.";

// The fallback where the file system cannot make unnamed files: a
// complete object under a temporary name, linked to its own name. A
// creator killed between the two leaves the temporary name behind, for
// shm_sweep_system.
int createByTemporaryName(const char *object, off_t size, mode_t mode) {
    static unsigned int serial = 0;
    char target[64], temp[NAME_MAX + 2];
    int fd = -1;
    // A name of this pid that this process never handed out is left from
    // a dead process that had the pid before: take the next one.
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        std::snprintf(target, sizeof target, "%s%d.%u", kUnfinished, static_cast<int>(getpid()),
                      __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED));
        if (!systemName(target, temp, sizeof temp)) return -1;
        fd = shm_open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) {
        errno = EBUSY;  // not EEXIST: the object's own name is not known to be taken
        return -1;
    }
    fchmod(fd, mode);  // shared by all users of the system, whatever the umask
    int rc = ftruncate(fd, size);
    if (rc == 0) {
        char from[PATH_MAX], to[PATH_MAX];
        std::snprintf(from, sizeof from, "%s%s", kShmDir, temp);
        std::snprintf(to, sizeof to, "%s%s", kShmDir, object);
        rc = link(from, to);
    }
    const int saved = errno;
    shm_unlink(temp);
    if (rc != 0) {
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

QNX_API int shm_open_system(const char *name, int oflag, mode_t mode) {
    char object[NAME_MAX + 2];
    if (!systemName(name, object, sizeof object)) return -1;
    return shm_open(object, oflag | O_CLOEXEC, mode);
}

QNX_API int shm_create_system(const char *name, off_t size, mode_t mode) {
    char object[NAME_MAX + 2];
    if (!systemName(name, object, sizeof object) || object[0] != '/' || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    // An unnamed file, complete before link gives it its name: nobody
    // opens a half-made object, and a creator killed before the link
    // leaves nothing.
    int fd = open(kShmDir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return createByTemporaryName(object, size, mode);
    fchmod(fd, mode);
    char from[32], to[PATH_MAX];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    std::snprintf(to, sizeof to, "%s%s", kShmDir, object);
    if (ftruncate(fd, size) != 0 || linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

QNX_API int shm_sweep_system(void) {
    char prefix[NAME_MAX + 2];
    if (!systemName(kUnfinished, prefix, sizeof prefix)) return -1;
    DIR *d = opendir(kShmDir);
    if (d == nullptr) return -1;
    const char *file = prefix + 1;  // the object's file, without the leading "/"
    const size_t length = std::strlen(file);
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        char object[NAME_MAX + 2];
        if (std::strncmp(e->d_name, file, length) != 0) continue;
        std::snprintf(object, sizeof object, "/%s", e->d_name);
        if (shm_unlink(object) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

QNX_API DIR *opendir_system(const char *path) {
    char dir[PATH_MAX];
    if (!systemName(path, dir, sizeof dir)) return nullptr;
    return opendir(dir);
}

QNX_API int rmdir_system(const char *path) {
    char dir[PATH_MAX];
    if (!systemName(path, dir, sizeof dir)) return -1;
    return rmdir(dir);
}

QNX_API const char *getprogname(void) {
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}
