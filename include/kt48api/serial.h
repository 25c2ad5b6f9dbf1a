/* Serial lines: line settings on the terminal interface, and per-handle
 * timeouts and event masks kept in a table of the calling process. A
 * serial handle is a file handle (see file.h): the descriptor, -1 when
 * invalid. */
#ifndef KT48API_SERIAL_H
#define KT48API_SERIAL_H

#include "types.h"

/* Line settings, 28 bytes, little-endian, as the calling code lays them out. */
typedef struct SYS_COMM_STATE {
    DWORD length;      /* not used */
    DWORD baudRate;    /* bits per second */
    DWORD flags;       /* COMM_PARITY_CHECK, COMM_HARDWARE_FLOW */
    uint16_t unused[3];
    uint8_t byteSize;  /* 7 or 8 */
    uint8_t parity;    /* NOPARITY, ODDPARITY, EVENPARITY */
    uint8_t stopBits;  /* 1 or 2 */
    uint8_t tail[7];
} SYS_COMM_STATE;

#define COMM_PARITY_CHECK 0x2u
#define COMM_HARDWARE_FLOW 0xCu /* either bit asks for it; both are reported */
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2

/* Five 32-bit millisecond values; only the two constants are kept. */
typedef struct SYS_COMM_TIMEOUTS {
    DWORD readInterval;
    DWORD readTotalMultiplier;
    DWORD readTotalConstant;
    DWORD writeTotalMultiplier;
    DWORD writeTotalConstant;
} SYS_COMM_TIMEOUTS;

/* Modem lines (COMM_STATUS_CTS, COMM_STATUS_DSR) and two counts, always 0. */
typedef struct SYS_COMM_STATUS {
    DWORD flags;
    DWORD inQueue;
    DWORD outQueue;
} SYS_COMM_STATUS;

#define COMM_STATUS_CTS 0x1u
#define COMM_STATUS_DSR 0x2u

/* Events of a wait mask and of _sys_WaitCommEvent. */
#define COMM_EVENT_READ 0x01u      /* data can be read */
#define COMM_EVENT_WRITE 0x10u     /* data can be written */
#define COMM_EVENT_EXCEPTION 0x80u /* an exceptional condition is pending */

/* Purge flags: 0x01 and 0x04 the transmit side, 0x02 and 0x08 the receive side. */
#define PURGE_TXABORT 0x01u
#define PURGE_RXABORT 0x02u
#define PURGE_TXCLEAR 0x04u
#define PURGE_RXCLEAR 0x08u

/* Line errors reported by _sys_ClearCommError. */
#define CE_OVERRUN 0x02u
#define CE_RXPARITY 0x04u
#define CE_FRAME 0x08u
#define CE_BREAK 0x10u

KT48_C_BEGIN
/* The line's settings: 1, with settings the record cannot express given
 * as 0 and logged; 0 for a null record, handle -1 or a handle that is no
 * terminal. */
KT48_API BOOL _sys_GetCommState(int handle, SYS_COMM_STATE *state);
/* Sets the line raw, at the rate (9600 to 115200), byte size, parity and
 * stop bits given, with or without hardware flow control, after pending
 * output is sent. 0 without a change for a null record, handle -1, a rate
 * above 115200 or another field out of range; 0 with the rest applied for
 * a rate that is no standard one (the speed is then 0) or parity checking
 * with no parity; else 1. */
KT48_API BOOL _sys_SetCommState(int handle, const SYS_COMM_STATE *state);
/* The timeouts kept for the handle: a read constant of 0 shows as a read
 * interval of INFINITE; a handle without any shows both constants as
 * INFINITE. 0 for a null record or handle -1. */
KT48_API BOOL _sys_GetCommTimeouts(int handle, SYS_COMM_TIMEOUTS *timeouts);
/* Keeps the two constants as the handle's read and write timeouts: reads
 * and writes then wait at most that long (INFINITE: without limit; 0:
 * not at all). */
KT48_API BOOL _sys_SetCommTimeouts(int handle, const SYS_COMM_TIMEOUTS *timeouts);
/* Keeps the events of mask (COMM_EVENT_*) that _sys_WaitCommEvent waits for. */
KT48_API BOOL _sys_SetCommMask(int handle, DWORD mask);
/* Waits without limit for an event of the handle's mask: 1 with *event
 * COMM_EVENT_READ or COMM_EVENT_WRITE; 0 with *event COMM_EVENT_EXCEPTION;
 * 0 with *event 0 for a handle without a mask (logged), a mask of none
 * of the three events, or a failed wait. */
KT48_API BOOL _sys_WaitCommEvent(int handle, DWORD *event, void *overlapped);
/* Discards the queued output, input or both, as the PURGE_* flags say. */
KT48_API BOOL _sys_PurgeComm(int handle, DWORD flags);
/* The line errors (CE_*) since the last call, and with status the modem
 * lines; 0 when the device reports neither. */
KT48_API BOOL _sys_ClearCommError(int handle, DWORD *errors, SYS_COMM_STATUS *status);
KT48_C_END

#ifdef __cplusplus
/* The serial object table of the process, keyed by the descriptor as a
 * pointer-sized value (0 is never kept). Each returns 1 when it did its
 * work or found the handle's record, else 0; a null handle or output
 * gives 0. Mask and timeouts are taken as 32 bits; a record made by one
 * setter has no timeouts (INFINITE) or mask 0 until the other sets them. */
KT48_API int _sys_SerialObjectWaitmaskAdd(void *handle, unsigned long mask);
KT48_API int _sys_SerialObjectTimeoutAdd(void *handle, unsigned long readTimeout, unsigned long writeTimeout);
/* *mask is 0 for a handle without a record. */
KT48_API int _sys_SerialObjectWaitmaskGet(void *handle, unsigned long *mask);
/* Outputs untouched for a handle without a record. */
KT48_API int _sys_SerialObjectTimeoutGet(void *handle, unsigned long *readTimeout, unsigned long *writeTimeout);
KT48_API int _sys_SerialObjectDel(void *handle);
/* Nothing to do: the table is ready at load. 1. */
KT48_API int _sys_SerialTableInit();
KT48_API int _sys_SerialTableTerm();
#endif

#endif
