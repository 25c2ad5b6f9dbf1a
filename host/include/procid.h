/* Process identities: which process created a table, holds a slot or
 * opened an object, told apart from a later process that reuses its id.
 *
 * An identity is the process id in the low 32 bits and the process's
 * start time (clock ticks since boot, low 32 bits) in the high 32 bits;
 * 0 is no process. */
#ifndef PROCID_H
#define PROCID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t procid_t;

/* The calling process's identity; cheap (cached, and renewed in a child
 * after fork). */
procid_t procid_self(void);

/* 1 while the process of the identity runs, 0 once it has ended (a
 * process that ended but was not yet reaped has ended) or when its id now
 * names another process. 0 for the identity 0. */
int procid_alive(procid_t id);

/* The identity of the running process pid; 0 when there is none, or it
 * has ended. */
procid_t procid_of(int pid);
/* The process id of an identity. */
static inline int procid_pid(procid_t id) { return (int)(uint32_t)id; }

#ifdef __cplusplus
}
#endif

#endif
