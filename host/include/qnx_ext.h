/* QNX Neutrino extensions of the C library, supplied on the host. */
#ifndef QNX_EXT_H
#define QNX_EXT_H

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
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

/* Threads of any process. The target names every thread of the system
 * by (process id, thread id) and reaches it from any process. A host
 * thread of another process is reached only through its kernel thread
 * id, which the host keeps in a registry of the system instance: beside
 * each published thread, its kernel id and that thread's start time, so
 * that a thread that ended, a dead process or a reused id is never taken
 * for the thread named. Reachable are: the published threads of every
 * process, the calling thread, and thread 1 of any process (its first
 * thread).
 *
 * Priorities: the target's 0..255 keep their order on the host. Under a
 * real-time policy (SCHED_RR, SCHED_FIFO) the host holds
 * min(priority, 99) (at least 1); under the host's other policies it
 * holds none. SchedSet records the priority it was given beside what it
 * left in place, and SchedGet reports that priority as long as the
 * thread's host scheduling is still what that set left: a set followed
 * by a get gives the same value wherever the registry holds the thread.
 * Elsewhere SchedGet reports the host's own value. */

/* Makes `thread`, a thread of the calling process that is neither joined
 * nor detached, reachable by (getpid(), thread) from every process of the
 * system. 0; ESRCH when it has ended; ENOSPC when the registry has no
 * room (reclaimed as threads and processes end). On the target every
 * thread is reachable, and this returns 0. */
int pthread_publish_system(pthread_t thread);

/* The policy of thread tid of process pid (pid 0: the caller's process;
 * tid 0: the calling thread; tid 1: the first thread of pid), with its
 * priority in param->sched_priority; -1 with errno (ESRCH: no such
 * reachable thread) on failure. */
int SchedGet(pid_t pid, pthread_t tid, struct sched_param *param);

/* Sets that thread's policy and priority (param->sched_priority,
 * 0..255): 0, or -1 with errno. A real-time priority the host refuses to
 * the thread's process (no CAP_SYS_NICE; RLIMIT_RTPRIO) becomes the
 * highest it allows, or, with none allowed, the thread keeps its host
 * scheduling; either way the priority is recorded as above and 0 is
 * returned. EPERM when the caller may not change that thread at all. */
int SchedSet(pid_t pid, pthread_t tid, int policy, const struct sched_param *param);

/* The holder of a process-shared mutex, read from a copy of it without
 * locking, for tools that look at a running system from outside and may
 * not block it. The kernel thread id of the holder, or 0 when the copy
 * shows the mutex free; *ownerDied (may be null) is set to 1 when a holder
 * ended holding a robust mutex and nobody has taken it since (the id is
 * then that of the holder that ended), else 0. The answer is a moment's:
 * the mutex may change hands right after the copy. The target's process
 * manager answers this from its own records. */
int qnx_mutex_holder(const pthread_mutex_t *copy, int *ownerDied);

/* Ends a thread of the calling process: 0, or ESRCH when a published
 * thread has ended. The calling thread itself ends at once, with
 * PTHREAD_CANCELED. The host cannot end another thread at once: it is
 * cancelled, and ends at its next cancellation point (a blocking call),
 * running its cancellation handlers and unwinding its stack; one that
 * never reaches such a point runs on. The target ends it where it is,
 * without handlers. */
int pthread_abort(pthread_t thread);

/* Names a thread of the calling process: names of up to 99 characters,
 * as on the target (E2BIG beyond); the host keeps the first 15. Naming a
 * thread that has ended but was not joined succeeds, as on the target.
 * 0, or an error number. The host's C library has a call of the target's
 * name with a 15-character limit, so the stand-in has a name of its own,
 * under which the target's name reaches it. */
int qnx_pthread_setname_np(pthread_t thread, const char *name);
#define pthread_setname_np(thread, name) qnx_pthread_setname_np((thread), (name))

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

/* Processes. The target's spawn takes the child's scheduling and
 * credentials as attributes of its own; the host gives them by its own
 * means.
 *
 * Starts the program at `path` with argv and envp (argv must hold at
 * least its terminator), under `policy` at param->sched_priority (the
 * target's 0..255, held as SchedSet holds them), as user and group 0.
 * What the host refuses to the caller (a real-time policy without the
 * privilege, user and group 0 to a caller that is not root) is left at
 * the host's defaults, the caller's own, and *degraded is set; the child
 * starts all the same. 0 with *pid set, or an error number (the child
 * did not start). */
int qnx_spawn_task(pid_t *pid, const char *path, int policy, const struct sched_param *param,
                   char *const argv[], char *const envp[], int *degraded);

/* The state of a thread as the target's process file system reports it. */
#define QNX_THREAD_DEAD 0    /* ended; its process not yet reaped */
#define QNX_THREAD_RUNNING 1 /* running or ready to run */
#define QNX_THREAD_STOPPED 3 /* stopped by a signal or a tracer */
#define QNX_THREAD_BLOCKED 4 /* waiting for anything else */

struct qnx_thread_status {
    uint64_t start_time; /* nanoseconds since 1970-01-01 00:00:00 UTC */
    uint64_t sutime;     /* nanoseconds run, system and user together */
    uint8_t state;       /* QNX_THREAD_* */
};

/* The status of thread tid of process pid (pid 0: the caller's process;
 * tid 1: the first thread of pid; else a thread of the calling process
 * or one published with pthread_publish_system). The host counts in
 * clock ticks (sysconf(_SC_CLK_TCK) a second): both times are whole
 * ticks, the start time placed on the calendar through the boot time.
 * A thread is found as long as the host still lists it: a first thread
 * whose process ended and was not reaped is found, QNX_THREAD_DEAD. 0,
 * or -1 with errno (ESRCH: no such thread; EINVAL: a null status). */
int qnx_thread_status_get(pid_t pid, pthread_t tid, struct qnx_thread_status *status);

/* Files with share modes. sopen is open with a share flag: what later
 * opens of the same file may do while this one is open. The host has no
 * share modes of its own: they hold among the callers of sopen, on any
 * file the host can lock (its open file description locks), and an open
 * that a share flag of an earlier, still open, sopen denies fails with
 * EBUSY. Programs that open the file otherwise are not held back, nor do
 * they hold back sopen. A share mode lasts as long as the open file
 * description: until every descriptor of it (dups, a forked child's
 * copies) is closed. On a file system without such locks the open
 * proceeds without share modes. Truncation (O_TRUNC) of a writable open
 * happens only once the share modes allow the open. Two conflicting opens
 * at the very same moment may both fail; never do both succeed. The
 * descriptor, or -1 with errno; mode is read only with O_CREAT. */
#define SH_DENYRW 0x10 /* deny reading and writing */
#define SH_DENYWR 0x20 /* deny writing */
#define SH_DENYRD 0x30 /* deny reading */
#define SH_DENYNO 0x40 /* deny none */
int sopen(const char *path, int oflag, int shflag, ...);

/* Device control. A request (dcmd) carries its direction in bits 31 (data
 * to the driver) and 30 (data from it), its data size in bits 16 to 29,
 * its class in bits 8 to 15 and its command in bits 0 to 7. devctlv sends
 * the sparts parts of sv and receives into the rparts parts of rv; devctl
 * uses its one buffer both ways. *info (when info is not null) gets the
 * driver's information value on success. 0, or an error number, which is
 * also left in errno.
 *
 * The host reaches its own drivers with ioctl: the request's data parts
 * are gathered into one buffer of the request's size, handed to the
 * driver, and the buffer is scattered into the parts received; info is
 * ioctl's result. These requests of the target's terminals are answered
 * with the host's equivalents: */
#define DCMD_LINE_ERRORS 0x40040319 /* int from: the line errors since this process's last query of the device
                                       (LINE_ERR_*), from the serial driver's error counters; the first query of
                                       a device reports none. ENOTTY/EINVAL where the driver counts none */
#define DCMD_MODEM_LINES 0x4004746A /* int from: the modem lines (MODEM_LINE_*); ENOTTY where there are none */
#define DCMD_INPUT_COUNT 0x4004667F /* int from: bytes waiting to be read */
#define DCMD_OUTPUT_COUNT 0x40047473 /* int from: bytes waiting to be sent */
#define DCMD_EXCLUSIVE 0x2000740D    /* no data: further opens of the terminal fail */
#define DCMD_NOT_EXCLUSIVE 0x2000740E
#define DCMD_BREAK_ON 0x2000747B     /* no data: start sending a break */
#define DCMD_BREAK_OFF 0x2000747A
/* Any other request reaches the host's driver as the ioctl of the same
 * class, command, size and direction, in the host's encoding. */
#define LINE_ERR_OVERRUN 0x01
#define LINE_ERR_PARITY 0x02
#define LINE_ERR_FRAMING 0x04
#define LINE_ERR_BREAK 0x08
#define MODEM_LINE_DTR 0x0001
#define MODEM_LINE_RTS 0x0002
#define MODEM_LINE_CTS 0x1000
#define MODEM_LINE_DSR 0x2000
#define MODEM_LINE_RI 0x4000
#define MODEM_LINE_CD 0x8000
typedef struct iovec iov_t;
int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info);
int devctlv(int fd, int dcmd, int sparts, int rparts, const iov_t *sv, const iov_t *rv, int *info);

/* The name the program was started as, without directories; never NULL. */
const char *getprogname(void);

/* The system's calendar clock. On the target these are clock_gettime and
 * clock_settime; CLOCK_REALTIME is the calendar clock, any other clock is
 * the C library's own. The host keeps a calendar clock per system
 * instance (KT48_SESSION): the host's CLOCK_REALTIME plus an offset kept
 * in the instance's object KT48HOST_CALENDAR_CLOCK, which a set changes
 * for every process of the instance, without privilege and without
 * touching the host's clock; like a unit's real-time clock it keeps its
 * setting until the instance's objects are removed. Only these calls see
 * that clock: time(), the C library's clock calls, file times, log
 * records and the monotonic deadlines keep the host's. Without an
 * instance, CLOCK_REALTIME is the host's own clock, and setting it needs
 * the host's privilege (EPERM). 0, or -1 with errno (EINVAL also while
 * the instance's word is invalid, and for a time outside the clock). */
int clock_gettime_system(clockid_t clock, struct timespec *now);
int clock_settime_system(clockid_t clock, const struct timespec *now);
#define KT48HOST_CALENDAR_CLOCK "/KT48_CALENDAR"

/* The session's name of the emulated physical space (a POSIX shared-memory
 * name), for the tools that remove a whole session. */
#define KT48HOST_PHYSICAL_SPACE "/KT48_PHYSMEM"
#define KT48HOST_PHYSICAL_SPACE_SIZE 0x100000000ull

#ifdef __cplusplus
}
#endif

#endif
