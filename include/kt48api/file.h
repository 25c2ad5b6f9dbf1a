/* Files and devices by name: open, read, write, size, seek, close, and
 * device-control requests. A handle is the POSIX descriptor; -1 is the
 * invalid handle. Reads and writes honour the serial timeouts a handle
 * was given (serial.h). The last error (_sys_GetLastError) is what the
 * failing system call left in errno. */
#ifndef KT48API_FILE_H
#define KT48API_FILE_H

#include "types.h"

/* Desired access: one of GENERIC_READ, GENERIC_WRITE or both. */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

/* Share mode (its two low bits): what other opens of the file may do
 * while this handle is open. 0 denies them reading and writing. */
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u

/* Move methods of _sys_SetFilePointer. */
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

/* Size or position failure of the 32-bit file calls. */
#define INVALID_FILE_SIZE 0xFFFFFFFFu

KT48_C_BEGIN
/* Opens name (converted as path names are, at most 254 characters) with
 * the desired access and share mode. The creation disposition adds to
 * the open: 1 creates a missing file; 2 and 3 open an existing one only;
 * 4 creates a new file only; 5 empties an existing one; any other opens
 * an existing one. A file made here gets mode 0777 less the umask. The
 * descriptor, or -1: for another access, a name that cannot be
 * converted, a failed open, or an open the share mode of an open handle
 * denies (EBUSY). The handle never becomes the caller's controlling
 * terminal. The other arguments are not used. */
KT48_API int _sys_CreateFile(const char *name, DWORD desiredAccess, DWORD shareMode, void *securityAttributes,
                             DWORD creationDisposition, DWORD flagsAndAttributes, void *templateFile);
/* Reads at most length bytes: 1 with *read the count (0 at the end of a
 * file, fewer than asked when fewer were there), or 0 with *read
 * untouched: null count, handle -1, a failed read, or, for a handle with
 * a read timeout, nothing to read before it passed. */
KT48_API BOOL _sys_ReadFile(int handle, void *buffer, DWORD length, DWORD *read, void *overlapped);
/* Writes at most length bytes, as _sys_ReadFile reads. */
KT48_API BOOL _sys_WriteFile(int handle, const void *buffer, DWORD length, DWORD *written, void *overlapped);
/* Forgets the handle's serial settings and closes it: 1 when closed. */
KT48_API BOOL _sys_CloseFile(int handle);
/* The size, the position left where it was; INVALID_FILE_SIZE on
 * failure, also for a size beyond 31 bits (EOVERFLOW). sizeHigh is never
 * written. */
KT48_API DWORD _sys_GetFileSize(int handle, DWORD *sizeHigh);
/* Moves the position by distance from the start, the current position or
 * the end (method 0, 1, 2): the new position, or INVALID_SET_FILE_POINTER
 * for another method, a failed move, or a position beyond 31 bits
 * (EOVERFLOW; the position has moved). distanceHigh is not used. */
KT48_API DWORD _sys_SetFilePointer(int handle, LONG distance, LONG *distanceHigh, DWORD moveMethod);
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
/* Sends the control request to the handle's driver, with the input
 * buffer as its one data part to the driver and the output buffer as its
 * one part back, each only when not null: the information value the
 * driver returns on success (often 0), 0 on failure. See README for the
 * requests a host driver is reached with. The other arguments are not
 * used. */
KT48_API int _sys_DeviceIoControl(int handle, DWORD controlCode, void *inBuffer, DWORD inSize, void *outBuffer,
                                  DWORD outSize, DWORD *bytesReturned, void *overlapped);
KT48_C_END

#endif
