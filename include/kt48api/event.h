/* Events: named system-wide 32-bit values that threads of any process
 * set and wait on. */
#ifndef KT48API_EVENT_H
#define KT48API_EVENT_H

#include "types.h"

/* Wait conditions. */
#define EVENT_WAIT_RANGE 1  /* low <= value <= high, signed */
#define EVENT_WAIT_ALLCLR 2 /* (value & pattern) == 0 */
#define EVENT_WAIT_ANYSET 3 /* (value & pattern) != 0 */

/* Set operations. */
#define EVENT_SET_ASSIGN 1
#define EVENT_SET_ADD 2
#define EVENT_SET_AND 3
#define EVENT_SET_OR 4

/* Results. */
#define EVENT_OK 0
#define EVENT_ERR_FULL (-1)      /* no wait slot, bad mode or no deadline */
#define EVENT_ERR_OPERATION (-2) /* invalid set operation */
#define EVENT_ERR_TIMEOUT (-5)   /* not satisfied in time */
#define EVENT_ERR_TABLE (-8)     /* the table can be neither linked nor created */
#define EVENT_ERR_HANDLE (-20)   /* bad handle or null output pointer */
#define EVENT_ERR_OVERFLOW (-21)
#define EVENT_ERR_UNDERFLOW (-22)

KT48_C_BEGIN
/* A handle 1..256, the same in every process, or 0. */
KT48_API DWORD _sys_CreateEvent(DWORD manualReset, LONG initialValue, const char *name);
KT48_API int _sys_DeleteEvent(DWORD handle);
KT48_API int _sys_SetEvent(DWORD handle, DWORD operation, LONG operand);
KT48_API int _sys_SetorEvent(DWORD handle, DWORD pattern, DWORD *previousValue);
KT48_API int _sys_SetandEvent(DWORD handle, DWORD pattern, DWORD *previousValue);
KT48_API int _sys_ResetEvent(DWORD handle);
KT48_API int _sys_LookupEvent(DWORD handle, DWORD *value);
/* Timeouts in milliseconds; INFINITE waits without a deadline, 0 only tests. */
KT48_API int _sys_WaitEvent(DWORD handle, DWORD reserved, LONG low, LONG high, LONG *value, DWORD timeoutMs);
KT48_API int _sys_WaitanysetEvent(DWORD handle, DWORD pattern, DWORD *value, DWORD timeoutMs);
KT48_API int _sys_WaitallclrEvent(DWORD handle, DWORD pattern, DWORD *value, DWORD timeoutMs);
KT48_C_END

#ifdef __cplusplus
KT48_API int Event_Init();
KT48_API int Event_Term();
#endif

#endif
