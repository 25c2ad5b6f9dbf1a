/* Critical sections, system mutexes, interlocked operations and
 * semaphores. */
#ifndef KT48API_SYNC_H
#define KT48API_SYNC_H

#include "types.h"

#include <pthread.h>

/* A critical section is one process-private recursive mutex in storage
 * that the caller owns. */
typedef pthread_mutex_t CRITICAL_SECTION;

/* One entry of a process's in-process semaphore table. */
typedef struct SEM_IN_PROC_ENTRY {
    char name[32];          /* NUL-terminated, at most 31 characters; "" marks a free entry */
    uint32_t reserved;      /* 0 */
    CRITICAL_SECTION *cs;   /* the semaphore's critical section: its handle */
} SEM_IN_PROC_ENTRY;

#define SEM_IN_PROC_ENTRIES 16
#define SYS_SEMAPHORE_ENTRIES 256

/* Results of _sys_DeleteMutex other than 0. */
#define MUTEX_ERR_HANDLE 1    /* a handle of 0 or without a mapping */
#define MUTEX_ERR_GUARD (-1)  /* the open count's guard could not be released */

/* Result of the semaphore calls other than 0. */
#define SEM_ERROR (-127)
/* Semaphore_Init: the table can be neither linked nor created. */
#define SEM_ERR_TABLE (-8)

KT48_C_BEGIN
/* Critical sections: failures are logged, nothing is returned. */
KT48_API void _sys_InitializeCriticalSection(void *cs);
KT48_API void _sys_EnterCriticalSection(void *cs);
KT48_API void _sys_LeaveCriticalSection(void *cs);
KT48_API void _sys_DeleteCriticalSection(void *cs);

/* Prepares a process-shared, recursive and robust mutex in place: 0, or
 * the error number of the first step that failed (EINVAL for NULL). */
KT48_API uint32_t InitMutexObject(void *mutex);

/* System mutexes, named and shared by every process. A create opens the
 * mutex of that name when it exists; every create yields a new handle,
 * and each handle has its delete. */
KT48_API HANDLE _sys_CreateMutex(void *attributes, int initialOwner, const char *name);
/* WAIT_OBJECT_0, WAIT_ABANDONED (the owner died; the caller holds it
 * now), WAIT_TIMEOUT or WAIT_FAILED. -1 waits without a deadline, 0
 * tries once. */
KT48_API int _sys_MutexLock(HANDLE handle, long timeoutMs);
/* 1 when released, 0 otherwise (not held by the caller, bad handle). */
KT48_API BOOL _sys_MutexUnlock(HANDLE handle);
/* 0, MUTEX_ERR_HANDLE or MUTEX_ERR_GUARD. */
KT48_API int _sys_DeleteMutex(HANDLE handle);

/* Interlocked operations: atomic under one system-wide lock. */
KT48_API LONG _sys_InterlockedIncrement(LONG volatile *addend);
KT48_API LONG _sys_InterlockedDecrement(LONG volatile *addend);
KT48_API LONG _sys_InterlockedExchangeAdd(LONG volatile *addend, LONG increment);
KT48_API LONG _sys_InterlockedExchange(LONG volatile *target, LONG value);
KT48_API LONG _sys_InterlockedCompareExchange(LONG volatile *destination, LONG exchange,
                                              LONG comparand);
KT48_API int Interlocked_Init(void);
KT48_API int Interlocked_Term(void);

/* System semaphores: handles 1..256. 0 or SEM_ERROR. */
KT48_API int _sys_CreateSemaphore(const char *name);
KT48_API int _sys_SemLock(int handle);
KT48_API int _sys_SemUnlock(int handle);
KT48_API int _sys_DeleteSemaphore(int handle);

/* In-process semaphores: a handle is a critical section's address. */
KT48_API int _sys_InitSemaphoreInProcess(void);
KT48_API int _sys_DeinitSemaphoreInProcess(void);
KT48_API HANDLE _sys_CreateSemaphoreInProcess(const char *name);
KT48_API int _sys_SemLockInProcess(HANDLE handle);
KT48_API int _sys_SemUnlockInProcess(HANDLE handle);
KT48_API int _sys_DeleteSemaphoreInProcess(HANDLE handle);

/* The process's in-process semaphore table (NULL until set up) and its guard. */
KT48_API extern SEM_IN_PROC_ENTRY *pSemInProcMng;
KT48_API extern CRITICAL_SECTION SemInProcTblMngCS;
KT48_C_END

#ifdef __cplusplus
/* Initialisation hooks: 0 or -1 (semaphores: 0 or SEM_ERR_TABLE). */
KT48_API int Mutex_SystemInit();
KT48_API int Mutex_Init();
KT48_API int Mutex_Term();
KT48_API int Interlocked_SystemInit();
KT48_API int Semaphore_Init();
KT48_API int Semaphore_Term();
#endif

#endif
