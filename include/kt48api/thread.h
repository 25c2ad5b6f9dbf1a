/* Tasks and their threads: the thread management table, which maps each
 * task's 16-bit process number (pno) to the thread serving it in any
 * process; the thread calls; and the wait on a single handle of a thread
 * or a system mutex. */
#ifndef KT48API_THREAD_H
#define KT48API_THREAD_H

#include "types.h"

#include <pthread.h>
#include <sys/types.h>

/* One entry of the thread management table, the shared-data block
 * "TTBL". The fields keep their order and take the platform's types: 32
 * bytes on the 32-bit target, wider where pthread_t and unsigned long
 * are 64-bit. */
typedef struct THREAD_MNG_ENTRY {
    uint16_t pno;          /* the task served; 0: a free entry */
    uint8_t priority;      /* last set by _sys_SetThreadPriority for this pno */
    uint8_t reserved0;
    pid_t pid;             /* the process of the thread */
    pthread_t tid;         /* the thread, inside that process */
    unsigned long handle;  /* the handle the registering call handed out */
    uint8_t reserved[16];  /* never written by the library */
} THREAD_MNG_ENTRY;

#define THREAD_MNG_ENTRIES 512

/* One row of thread_name_tbl: a task's number and its name. */
typedef struct THREAD_NAME_ENTRY {
    uint16_t pno;      /* 0 ends the table */
    const char *name;
} THREAD_NAME_ENTRY;

/* Results of the table and join calls. */
#define THREAD_OK 0
#define THREAD_ERROR (-1)
#define THREAD_ERR_TIMEOUT (-5)     /* _sys_WaitExitThread: the deadline passed */
/* Results of _sys_WrtPid other than 0. */
#define WRTPID_ERR_REGISTERED (-2)  /* the messaging library refused the pno (its -6) */
#define WRTPID_ERROR (-127)

KT48_C_BEGIN
/* Table services. 0, or -1 when the table has no free entry and none of pno. */
KT48_API int _sys_SetThreadInfo(unsigned short pno, pid_t pid, pthread_t tid, unsigned long handle);
/* The calling thread's pno: 0, or -1 when pno is null or the thread has no entry. */
KT48_API int _sys_GetGThreadNo(unsigned short *pno);
/* The calling thread's pno, 0 when it has none. */
KT48_API unsigned short _sys_GetPno(void);
/* Index of pno's first entry, -1 when none. */
KT48_API int getQueId(unsigned short pno);
/* Copies entry index (0..511) to out; returns out. */
KT48_API THREAD_MNG_ENTRY *getThreadMngTbl(THREAD_MNG_ENTRY *out, int index);
/* Registers the calling process's thread tid as the messaging node of
 * pno: 0, WRTPID_ERR_REGISTERED or WRTPID_ERROR. */
KT48_API int _sys_WrtPid(unsigned short pno, pthread_t tid);

/* A thread for task pno, running start(parameter) at priority; its
 * handle (also stored through threadId), or 0. attributes, stackSize and
 * creationFlags are not used. */
KT48_API pthread_t _sys_CreateThread(void *attributes, unsigned long stackSize, void *(*start)(void *),
                                     void *parameter, unsigned long creationFlags, pthread_t *threadId,
                                     unsigned short pno, int priority);
/* Sets the priority (its low 8 bits, 0 taken as 1) of the thread that the
 * table names for pno; thread is not used. TRUE or FALSE. */
KT48_API BOOL _sys_SetThreadPriority(pthread_t thread, int priority, unsigned short pno);
/* The priority of thread tid of process pid, 0 when it cannot be read. */
KT48_API int _sys_GetThreadPriority(pid_t pid, pthread_t tid);
/* Joins a thread made by _sys_CreateThread in this process, storing its
 * exit value: THREAD_OK, THREAD_ERR_TIMEOUT, or THREAD_ERROR. INFINITE
 * waits without a deadline, 0 only looks. */
KT48_API int _sys_WaitExitThread(pthread_t thread, unsigned long timeoutMs, void **exitValue);
/* Ends a thread of this process: 0 when it was ended, 1 when refused. */
KT48_API int _sys_TerminateThread(pthread_t thread);
/* Ends the calling thread with exitValue. */
KT48_API void _sys_ExitThread(void *exitValue) __attribute__((noreturn));
KT48_API void _sys_ExitProcess(int status) __attribute__((noreturn));

/* Fixed results. */
KT48_API pthread_t _sys_GetCurrentThreadId(void);  /* pthread_self() */
KT48_API pthread_t _sys_GetCurrentThread(void);    /* pthread_self() */
KT48_API pid_t _sys_GetCurrentProcessId(void);     /* getpid() */
KT48_API pid_t _sys_GetCurrentProcess(void);       /* getpid() */
KT48_API BOOL _sys_GetExitCodeThread(pthread_t thread, DWORD *exitCode);  /* TRUE */
KT48_API DWORD _sys_ResumeThread(pthread_t thread);                       /* 0 */
KT48_API DWORD _sys_SuspendThread(pthread_t thread);                      /* 0 */
KT48_API int _sys_GetThreadSts(pthread_t thread);                         /* 0 */

/* The task names threads are named after: 229 rows, then pno 0. */
KT48_API extern const THREAD_NAME_ENTRY thread_name_tbl[];

/* Waits on a system mutex (as _sys_MutexLock) or a thread made by
 * _sys_CreateThread (its end): WAIT_OBJECT_0, WAIT_ABANDONED (a mutex
 * whose holder died), WAIT_TIMEOUT, or WAIT_FAILED for any other handle. */
KT48_API int _sys_WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
KT48_C_END

#ifdef __cplusplus
/* Links or creates the table and opens its semaphore "THREAD_MNG_TBL":
 * 0; a process that can do neither is ended. */
KT48_API int ErrTrap_Init();
/* Closes this process's handle of the semaphore; the table stays. */
KT48_API int ErrTrap_Term();
#endif

#endif
