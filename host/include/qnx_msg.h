/* QNX Neutrino messaging calls, supplied on the host: POSIX message
 * queues, and synchronous message passing with its name service, under
 * the system-wide names of the current system instance (KT48_SESSION). */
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

/* Synchronous message passing. A server attaches a name and receives the
 * requests of its clients on the channel; a client opens the name and
 * sends a request, blocked until the server replies to it. A server that
 * ends before replying makes the send fail; a client that ends costs the
 * server no more than the failure of its reply. */

#define QNX_MSG_MAX 65536 /* the longest request or reply */
#define QNX_NAME_MAX 48   /* the longest name; '/' is not allowed in one */

typedef struct _dispatch dispatch_t;

typedef struct _name_attach {
    dispatch_t *dpp;
    int chid; /* the channel to receive on */
    int mntid;
    int zero[2];
} name_attach_t;

struct _msg_info {
    pid_t pid;        /* the client's process */
    int chid;
    int scoid;        /* the client's connection on the channel */
    size_t msglen;    /* bytes of the request received into the buffer */
    size_t srcmsglen; /* bytes of the whole request */
    size_t dstmsglen; /* the client's room for the reply */
};

/* Serves name in this instance on a new channel; dpp must be NULL and
 * flags are ignored. NULL with errno EEXIST when the name is served
 * already, EINVAL for a bad name or dpp. */
name_attach_t *name_attach(dispatch_t *dpp, const char *name, unsigned flags);
/* Ends the service: clients waiting for a reply fail, and a thread
 * blocked in MsgReceive on the channel returns -1 (EBADF). 0, or -1
 * (EINVAL) for an attach that is not in service. */
int name_detach(name_attach_t *attach, unsigned flags);
/* Waits for the next request on the channel: its receive id (> 0), with
 * up to bytes of it in msg and info (when not NULL) filled in; or -1 with
 * errno EBADF (no such channel, or detached) or EINTR (a signal). One
 * thread receives on a channel at a time. */
int MsgReceive(int chid, void *msg, size_t bytes, struct _msg_info *info);
/* Answers the request rcvid, once: its client's MsgSend returns status
 * with up to its room of msg. 0; or -1 with errno ESRCH when there is no
 * such request waiting (its client ended, or it was answered), EMSGSIZE
 * for more than QNX_MSG_MAX bytes. */
int MsgReply(int rcvid, long status, const void *msg, size_t bytes);

/* A connection to the server of name in this instance: its id (>= 0), or
 * -1 with errno ENOENT (nobody serves the name), EINVAL (a bad name, or
 * the instance's word is refused) or EMFILE (too many connections).
 * flags are ignored. */
int name_open(const char *name, int flags);
/* Closes the connection: 0, or -1 (EBADF). */
int name_close(int coid);
/* Sends sbytes at smsg to the connection's server and blocks until the
 * reply: the reply's status, with up to rbytes of it in rmsg; or -1 with
 * errno EBADF (no such connection), EMSGSIZE (more than QNX_MSG_MAX bytes)
 * or ESRCH (the server ended before replying). A connection whose server
 * ended sends the next request to the name's next server. Any thread may
 * send; the requests of one connection go one at a time. */
long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);

#ifdef __cplusplus
}
#endif

#endif
