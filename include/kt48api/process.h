/* Processes of tasks and the processor time of threads: starting a
 * program for a task's process number (pno) and recording it in the
 * thread management table, ending it by pno, reading a thread's times
 * and ranking the largest consumers of an interval. */
#ifndef KT48API_PROCESS_H
#define KT48API_PROCESS_H

#include "time.h"
#include "types.h"

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#include <wchar.h>

/* What _sys_CreateProcess reports of the process it started. */
typedef struct PROCESS_INFO_RECORD {
    uint32_t hProcess;    /* 1 */
    uint32_t hThread;     /* left as the caller set it */
    uint32_t dwProcessId; /* the new process's id */
    uint32_t dwThreadId;  /* 1: its first thread */
} PROCESS_INFO_RECORD;

/* One consumer of a ranking: the caller's number for it and its
 * milliseconds in the interval. */
typedef struct USE_CPU_ENTRY {
    uint16_t number;
    uint32_t milliseconds;
} USE_CPU_ENTRY;

#define USE_CPU_RANKS 5

/* The five largest consumers, largest first; owned by the caller. */
typedef struct USE_CPU_TIME {
    USE_CPU_ENTRY entry[USE_CPU_RANKS];
} USE_CPU_TIME;

KT48_C_BEGIN
/* Starts the program applicationName (at most 254 characters, converted
 * to a path as file names are) for task pno at priority, under the
 * caller's scheduling policy, and records it in the thread table as
 * (pno, its pid, thread 1, handle 1). TRUE, with processInformation
 * filled; FALSE otherwise. The other arguments are not used; the child
 * gets its program's name as its only argument, the caller's environment
 * and its open descriptors. */
KT48_API BOOL _sys_CreateProcess(const wchar_t *applicationName, wchar_t *commandLine, void *processAttributes,
                                 void *threadAttributes, int inheritHandles, unsigned long creationFlags,
                                 void *environment, const wchar_t *currentDirectory, void *startupInfo,
                                 PROCESS_INFO_RECORD *processInformation, unsigned short pno, int priority);
/* Sends SIGTERM to the process the table records for pno, the low 16
 * bits of process: TRUE when sent. 0 and 0xFFFFFFFF are refused. */
KT48_API BOOL _sys_TerminateProcess(unsigned long process);
/* Start time (since the POSIX epoch), running time (kernel and user
 * both receive the total) and, for a thread that has ended, its end, of
 * thread tid of process pid (0: the caller's; tid 1: a process's first
 * thread). Prints the raw values on standard output. TRUE or FALSE. */
KT48_API BOOL _sys_GetThreadTimes(pid_t pid, pthread_t tid, _FILETIME *creationTime, _FILETIME *exitTime,
                                  _FILETIME *kernelTime, _FILETIME *userTime);
/* Enters the interval from (previousHigh, previousLow) to now, counted
 * in seconds and milliseconds below a minute, into the ranking under
 * number when it beats the fifth entry. */
KT48_API void GetUseCPUDiffTime(_FILETIME *now, unsigned int previousHigh, unsigned int previousLow,
                                unsigned short number, USE_CPU_TIME *ranking);
KT48_C_END

#endif
