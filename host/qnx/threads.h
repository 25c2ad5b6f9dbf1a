// What the host layer's own files share of the thread registry that
// qnx_pthread.cpp keeps, and of the kernel's process and thread records;
// not exported from the host library.
#ifndef KT48HOST_THREADS_H
#define KT48HOST_THREADS_H

#include <pthread.h>
#include <sys/types.h>

// The kernel thread id of thread tid of process pid (0: the caller's), as
// SchedGet finds it: the caller, a thread published to the registry and
// still alive, or tid 1, a process's first thread, which keeps its id
// while the process is not reaped. 0 when there is none.
__attribute__((visibility("hidden"))) int host_kernel_thread_id(pid_t pid, pthread_t tid);

// One line of /proc/<pid>/stat (ktid 0) or /proc/<pid>/task/<ktid>/stat,
// its fields numbered as proc(5) numbers them from 1: the state letter
// (field 3) and the numbers of fields 4 to 22 (14 user time, 15 system
// time, 22 start time, in clock ticks).
struct ProcStat {
    char state;
    unsigned long long field[23];
};
// False when the record cannot be read (errno from its open kept).
__attribute__((visibility("hidden"))) bool host_proc_stat(int pid, int ktid, ProcStat *out);
// Whether a state letter is that of an ended, not yet reaped, process or thread.
inline bool host_proc_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

#endif
