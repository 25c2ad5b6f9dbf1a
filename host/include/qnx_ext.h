/* QNX Neutrino extensions of the C library, supplied on the host. */
#ifndef QNX_EXT_H
#define QNX_EXT_H

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PTHREAD_RECURSIVE_DISABLE 0
#define PTHREAD_RECURSIVE_ENABLE 1

/* Make mutexes of this attribute recursive (ENABLE) or plain (DISABLE). */
int pthread_mutexattr_setrecursive(pthread_mutexattr_t *attr, int recursive);
int pthread_mutexattr_getrecursive(const pthread_mutexattr_t *attr, int *recursive);

/* Lock with an absolute deadline on CLOCK_MONOTONIC; ETIMEDOUT when it
 * passes, EOWNERDEAD as pthread_mutex_lock for a robust mutex. */
int pthread_mutex_timedlock_monotonic(pthread_mutex_t *mutex, const struct timespec *abstime);

/* Join with an absolute deadline on CLOCK_MONOTONIC; ETIMEDOUT when it passes. */
int pthread_timedjoin_monotonic(pthread_t thread, void **value, const struct timespec *abstime);

/* Device memory. The host has no device memory of its own: these map an
 * emulated physical address space of the session (KT48_SESSION), 4 GiB,
 * zero-filled until written and shared by every process of the session,
 * so two processes mapping one physical address see the same bytes. The
 * host's real physical memory is never reached.
 *
 * mmap_device_memory maps len bytes at the page-aligned physical address
 * with prot (PROT_READ, PROT_WRITE); flags other than 0 are refused, as
 * is a range outside the 32-bit space. MAP_FAILED with errno on failure. */
void *mmap_device_memory(void *addr, size_t len, int prot, int flags, uint64_t physical);
int munmap_device_memory(void *addr, size_t len);

/* I/O ports are memory-mapped on the target's processor: a port range is
 * a window of the same emulated space, read and write. The handle is the
 * address of the port base in this process, MAP_DEVICE_FAILED on failure. */
#define MAP_DEVICE_FAILED ((uintptr_t)-1)
uintptr_t mmap_device_io(size_t len, uint64_t io);
int munmap_device_io(uintptr_t io, size_t len);

/* System-wide names. The library names the system-wide objects it
 * reaches directly by the target's names; on the target these calls are
 * the C library's shm_open, opendir and rmdir. The host reaches the
 * objects of the current system instance (KT48_SESSION) instead, and
 * refuses (EINVAL) every name while the instance's word is invalid. */

/* shm_open of a system-wide POSIX shared-memory object. */
int shm_open_system(const char *name, int oflag, mode_t mode);
/* A new system-wide object of size bytes, zero-filled, that appears under
 * its name only once complete: a descriptor open for reading and
 * writing, or -1 (EEXIST when the name is taken). A creator that dies
 * half-way leaves at most an unfinished object of the instance behind,
 * under a name of that kind only, never under the object's own name. */
int shm_create_system(const char *name, off_t size, mode_t mode);
/* Removes the unfinished objects of the current instance: those that
 * creators killed inside shm_create_system left behind, and those still
 * being made (whose creation then fails). For the start-up clean-up,
 * when no creation is meant to succeed. The number removed, or -1 when
 * the instance's word is invalid or the objects cannot be listed. */
int shm_sweep_system(void);
/* opendir and rmdir of a system-wide directory (the region listing). */
DIR *opendir_system(const char *path);
int rmdir_system(const char *path);

/* The name the program was started as, without directories; never NULL. */
const char *getprogname(void);

/* The session's name of the emulated physical space (a POSIX shared-memory
 * name), for the tools that remove a whole session. */
#define KT48HOST_PHYSICAL_SPACE "/KT48_PHYSMEM"
#define KT48HOST_PHYSICAL_SPACE_SIZE 0x100000000ull

#ifdef __cplusplus
}
#endif

#endif
