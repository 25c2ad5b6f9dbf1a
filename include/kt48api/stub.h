/* The rest of the older interface: string and memory wrappers, a few
 * small real functions (display size, word checksum, hexadecimal text,
 * update file names, the hard reset), the backup-memory calls, and the
 * calls with a fixed result (stub_table.h). */
#ifndef KT48API_STUB_H
#define KT48API_STUB_H

#include "types.h"
#include "time.h"

#include <stddef.h>

/* Filled by _sys_GetDisplayInfo. */
typedef struct SYS_DISPLAY_INFO {
    uint32_t width;  /* 800 */
    uint32_t height; /* 480 */
} SYS_DISPLAY_INFO;
#define DISPLAY_ERR_PARAM (-2)

typedef struct SYS_POINT {
    LONG x;
    LONG y;
} SYS_POINT;

typedef struct SYS_RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} SYS_RECT;

/* Results of the backup-memory calls: the unit has no backup memory
 * (ABSENT), or the call is refused outright, as for an area above
 * BACKUP_AREA_MAX (REFUSED). */
#define BACKUP_ERR_ABSENT (-2)
#define BACKUP_ERR_REFUSED (-127)
#define BACKUP_AREA_MAX 192u

/* Update file names: medium 1 is the internal store, any other a
 * removable one. A buffer of UPDATE_FILE_NAME_SIZE holds every name. */
#define UPDATE_MEDIUM_INTERNAL 1
#define UPDATE_FILE_NAME_SIZE 35
#define UPDATE_ERR_VERSION (-1) /* also: a null buffer */

/* The hard reset: the value 2 written to the unit's reset register. On
 * the host the register lies in the session's emulated physical space,
 * where it resets nothing; the process then ends with _exit and this
 * status, as the unit would have ended it. */
#define SYS_RESET_REGISTER 0x481800A0u
#define SYS_RESET_REQUEST 2u
#define SYS_RESET_EXIT_STATUS 82

KT48_C_BEGIN
/* Wrappers of the C library's string and memory calls. The copies give
 * 0, _sys_strcmp gives 0 for equal strings and -1 for any others;
 * _sys_memDcpy copies from its first argument into its second. */
KT48_API int _sys_strncpy(char *destination, const char *source, size_t count);
KT48_API int _sys_strcpy(char *destination, const char *source);
KT48_API int _sys_strcat(char *destination, const char *source);
KT48_API size_t _sys_strlen(const char *text);
KT48_API int _sys_strcmp(const char *a, const char *b);
KT48_API int _sys_memcmp(const void *a, const void *b, size_t count);
KT48_API void *_sys_memset(void *destination, int byte, size_t count);
KT48_API void *_sys_memcpy(void *destination, const void *source, size_t count);
KT48_API void *_sys_memDcpy(const void *source, void *destination, size_t count);
KT48_API void *memcpy_64p_sync(void *destination, const void *source, size_t count);
KT48_API void *memset_64p_sync(void *destination, int byte, size_t count);
KT48_API int _sys_system(const char *command);
KT48_API int _sys_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* 0, or DISPLAY_ERR_PARAM for a null record. */
KT48_API int _sys_GetDisplayInfo(SYS_DISPLAY_INFO *info);

/* The file-system flags: 0, with the byte 1 (access allowed) and 0 (no
 * access under way) stored where the pointer is not null. */
KT48_API int _sys_GetFileAccessFlag(unsigned char *flag);
KT48_API int _sys_GetFSAccessSts(unsigned char *status);

/* Writes the name of the forced-update file (0), or of the update file
 * with the program version's two digits (0, or UPDATE_ERR_VERSION when
 * the version cannot be read), into name. */
KT48_API int _sys_GetForceVupFileName(char *name, int medium);
KT48_API int _sys_GetVupFileName(char *name, int medium);
/* Logs, asks the unit for a hard reset and does not return. */
KT48_API void _sys_reset(void) __attribute__((noreturn));
/* Modes 1 and 2 reset the unit; any other mode gives 0. */
KT48_API int _sys_UpManage(DWORD unused, DWORD mode);

/* Backup memory, by area number: BACKUP_ERR_REFUSED above
 * BACKUP_AREA_MAX, else BACKUP_ERR_ABSENT. The 16-bit calls give what
 * their 32-bit calls give; the size calls fail with BACKUP_ERR_ABSENT
 * for a size that does not fit 16 bits. */
KT48_API int _sys_DramWt32(DWORD area, DWORD offset, const void *data, DWORD size);
KT48_API int _sys_DramRd32(DWORD area, DWORD offset, void *data, DWORD size);
KT48_API int _sys_DramSz32(DWORD area, DWORD *size);
KT48_API int _sys_DramFil32Crc(DWORD area, DWORD offset, DWORD value, DWORD size);
KT48_API int _sys_DramWt(DWORD area, uint16_t offset, const void *data, uint16_t size);
KT48_API int _sys_DramRd(DWORD area, uint16_t offset, void *data, uint16_t size);
KT48_API int _sys_DramFilCrc(DWORD area, uint16_t offset, DWORD value, uint16_t size);
KT48_API int _sys_DramSz(DWORD area, uint16_t *size);
KT48_API int _sys_SramFil(DWORD area, uint16_t offset, DWORD value, uint16_t size);
KT48_API int _sys_SramRd(DWORD area, uint16_t offset, void *data, uint16_t size);
KT48_API int _sys_SramSz(DWORD area, uint16_t *size);

/* Unused by the library; kept for the applications that name it. */
KT48_API extern uint32_t fsysflagtopaddr;

#define KT48_STUB(type, name, params, result) KT48_API type name params;
#define KT48_STUB_CXX(type, name, params, result)
#define KT48_STUB_NONE(name, params) KT48_API void name params;
#define KT48_STUB_NONE_CXX(name, params)
#include "stub_table.h"
KT48_C_END

#ifdef __cplusplus
/* The 32-bit sum, with wrap-around, of the length / 4 words at start. */
KT48_API unsigned int romcheck(unsigned int *start, unsigned int length);
/* The value of the hexadecimal digits among the first count characters
 * (at most 8), up to the first other character; no more is read. */
KT48_API unsigned int atox_long(char *text, unsigned int count);
/* The 8 upper-case hexadecimal digits of the value's low 32 bits, into
 * out[0..7]; no NUL. */
KT48_API void xtoa_long(unsigned long value, char *out);

#define KT48_STUB(type, name, params, result)
#define KT48_STUB_CXX(type, name, params, result) KT48_API type name params;
#define KT48_STUB_NONE(name, params)
#define KT48_STUB_NONE_CXX(name, params) KT48_API void name params;
#include "stub_table.h"
#endif

#endif
