/* QNX Neutrino messaging calls, supplied on the host: POSIX message
 * queues under the system-wide names of the current system instance
 * (KT48_SESSION). */
#ifndef QNX_MSG_H
#define QNX_MSG_H

#include <mqueue.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* mq_open of a system-wide POSIX message queue (the target's mq_open);
 * EINVAL for a name refused in this instance. Where the host allows
 * fewer messages, shorter ones or fewer queued bytes than attr asks of a
 * queue that oflag creates, the queue is made as large as the host allows
 * (the byte limit of the process raised first where that is allowed) and
 * attr tells the depth and message size made. A created queue has mode,
 * whatever the umask. */
mqd_t mq_open_system(const char *name, int oflag, mode_t mode, struct mq_attr *attr);
/* mq_unlink of a system-wide POSIX message queue. */
int mq_unlink_system(const char *name);

#ifdef __cplusplus
}
#endif

#endif
