// What the host layer's own files share of the thread registry that
// qnx_pthread.cpp keeps; not exported from the host library.
#ifndef KT48HOST_THREADS_H
#define KT48HOST_THREADS_H

#include <pthread.h>
#include <sys/types.h>

// The kernel thread id of thread tid of process pid (0: the caller's), as
// SchedGet finds it: the caller, a thread published to the registry and
// still alive, or tid 1, a process's first thread, which keeps its id
// while the process is not reaped. 0 when there is none.
__attribute__((visibility("hidden"))) int host_kernel_thread_id(pid_t pid, pthread_t tid);

#endif
