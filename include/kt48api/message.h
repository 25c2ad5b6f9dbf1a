/* Task messages: the header every message starts with, send and receive,
 * the per-task POSIX message queues and the message log. */
#ifndef KT48API_MESSAGE_H
#define KT48API_MESSAGE_H

#include "types.h"

/* The 16-byte header of every task message, little-endian. */
typedef struct SYSMSG_HEADER {
    uint32_t reserved;  /* 0 in messages the library builds */
    uint16_t sender;    /* sender pno */
    uint16_t receiver;  /* receiver pno */
    uint16_t code;      /* message code */
    uint16_t length;    /* bytes of body that follow the header */
    uint8_t spare[2];   /* 0 in messages the library builds */
    uint16_t reserved2;
} SYSMSG_HEADER;

/* Results of _sys_SndMsg (0 on success) and _sys_RcvMsg (1 on success). */
#define SYSMSG_SENT 0
#define SYSMSG_RECEIVED 1
#define SYSMSG_CLOSED 4           /* receive: the node was withdrawn while waiting */
#define SYSMSG_ERROR (-1)
#define SYSMSG_ERR_PARAM (-2)     /* bad argument, or an unknown receive mode */
#define SYSMSG_ERR_BUSY (-3)      /* send: the queue is full; receive: nothing waiting */
#define SYSMSG_ERR_SEND (-6)
#define SYSMSG_ERR_INTR (-7)      /* interrupted by a signal */
#define SYSMSG_ERR_UNSUPPORTED (-3) /* _sys_GetQueuingMsg */

/* Receive modes. */
#define SYSMSG_WAIT 0
#define SYSMSG_NOWAIT 1

/* Per-task POSIX queues: "/" SYSMSG_QUEUE_PREFIX "<pno in decimal>". */
#define SYSMSG_QUEUE_PREFIX "SYSMSG_QUEUE_DESCRIPTOR"
#define SYSMSG_QUEUE_DEPTH 512
#define SYSMSG_QUEUE_MSGSIZE 528

/* Message-log filter, owned by the caller. */
#define KT48MSG_LOG_MODE_MASK 0x30000000u
#define KT48MSG_LOG_ALL 0x00000000u    /* every id */
#define KT48MSG_LOG_ONLY 0x10000000u   /* only the listed ids */
#define KT48MSG_LOG_EXCEPT 0x20000000u /* every id but the listed ones */
#define KT48MSG_LOG_NONE 0x30000000u
#define KT48MSG_LOG_IDS 16
#define KT48MSG_LOG_END 0xFFFFu        /* ends the list before the sixteenth entry */

typedef struct KT48MSG_LOG_FLAGS {
    uint32_t control; /* mode in bits 28-29; the other bits are not examined */
    uint16_t ids[KT48MSG_LOG_IDS];
} KT48MSG_LOG_FLAGS;

/* The message-log control block in physical memory. */
#define KT48MSG_LCB_PHYSICAL 0x10u
#define KT48MSG_LCB_MAGIC 0x4C47534Du /* "MSGL" in memory order */
#define KT48MSG_LCB_RECORDS 1024

typedef struct KT48MSG_LCB_RECORD {
    uint32_t state;  /* 0xC0000000 when initialised */
    uint16_t ids[8]; /* 0xFFFF when initialised */
} KT48MSG_LCB_RECORD;

typedef struct KT48MSG_LCB {
    uint32_t magic;
    uint32_t header[5]; /* 64, 80, 512, 0, 0 when initialised */
    KT48MSG_LCB_RECORD records[KT48MSG_LCB_RECORDS];
} KT48MSG_LCB;

KT48_C_BEGIN
/* The queue of pno, made afresh (a queue of that name is removed first):
 * 0, or -1. */
KT48_API int _sys_CreateMsg(int pno);
/* Removes the queue of pno: 0, or -1 (also when there is none). */
KT48_API int _sys_DeleteMsg(int pno);
/* Sends size bytes at message, which starts with a SYSMSG_HEADER, to the
 * node to: SYSMSG_SENT or a negative result. */
KT48_API int _sys_SndMsg(DWORD to, DWORD size, void *message);
/* Receives one message for node into buffer: SYSMSG_RECEIVED or another
 * result. mode is SYSMSG_WAIT or SYSMSG_NOWAIT. */
KT48_API int _sys_RcvMsg(DWORD node, LONG size, void *buffer, DWORD mode);
/* SYSMSG_ERR_UNSUPPORTED, whatever the arguments. */
KT48_API int _sys_GetQueuingMsg(unsigned short pno, unsigned short *count);
/* 1 when id is to be logged under flags, else 0. */
KT48_API int IsLogging(KT48MSG_LOG_FLAGS *flags, unsigned short id);
/* The control block mapped in this process, or NULL. */
KT48_API KT48MSG_LCB *PeekMsgLog(void);
/* These do nothing: the control block has no lock. */
KT48_API void LockMsgLog(void);
KT48_API void UnlockMsgLog(void);
KT48_API void SetLcbAddr(KT48MSG_LCB *lcb, DWORD address);
/* 0. */
KT48_API int Common_Init(void);
KT48_C_END

#ifdef __cplusplus
/* Initialises the control block: 0. */
KT48_API int Message_Init();
#endif

#endif
