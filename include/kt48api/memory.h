/* Shared-data blocks, physical memory windows, I/O ports and heaps. */
#ifndef KT48API_MEMORY_H
#define KT48API_MEMORY_H

#include "types.h"

#include <stddef.h>

/* One block that this process created or linked. */
typedef struct MEM_MAP_ENTRY {
    struct MEM_MAP_ENTRY *next;
    struct MEM_MAP_ENTRY *previous;
    char name[32];
    void *handle; /* the block's shared-memory handle; 0 until created or opened */
} MEM_MAP_ENTRY;

/* The process's registry of shared-data blocks. */
typedef struct MEM_MAP_LIST {
    MEM_MAP_ENTRY *head;
    MEM_MAP_ENTRY *tail;
    uint32_t count;
    HANDLE mutex; /* the system mutex "KT48_MEM_MUTEX" */
} MEM_MAP_LIST;

/* The shared block behind _sys_LinkRomData. */
typedef struct ROM_DATA_RECORD {
    void *address; /* the first mapping of the file; 0 until mapped */
    uint32_t size; /* the file's size in bytes */
} ROM_DATA_RECORD;

/* Result of the shared-data calls other than 0. */
#define SHAREDATA_ERROR (-1)
/* Result of the physical-memory calls other than 0: a bad argument. */
#define PHYSMEM_ERR_PARAM (-2)

/* Access flags of _sys_AccessPhysicalMem. */
#define PHYSMEM_READ 0u
#define PHYSMEM_READWRITE 0x80000000u
/* Largest physical window in bytes. */
#define PHYSMEM_MAX_WINDOW 0x1FF000u
/* Heap flag asking for zero-filled memory. */
#define HEAP_ZERO_MEMORY 8u

KT48_C_BEGIN
/* Shared data: 0, or SHAREDATA_ERROR. Names have 1..31 characters. */
KT48_API int _sys_CreateShareData(const char *name, unsigned long size, void **address);
KT48_API int _sys_LinkShareData(const char *name, void **address, unsigned long *size);
KT48_API int _sys_DeleteShareData(const char *name);
KT48_API int _sys_LinkRomData(const char *path, void **address, unsigned long *size);
/* The process's registry, NULL before Memory_Init and after Memory_Term. */
KT48_API extern MEM_MAP_LIST *pMemMapList;

/* Physical memory: 0, or PHYSMEM_ERR_PARAM. A mapping the platform
 * refuses ends the process. */
KT48_API int _sys_AccessPhysicalMem(DWORD physical, void **address, DWORD size, DWORD flags);
KT48_API int _sys_FreePhysicalMem(DWORD physical, void *address, DWORD size);
/* One 32-bit store at address. */
KT48_API void _sys_out32(uintptr_t address, uint32_t value);
/* A handle for port access at base, or 0. */
KT48_API uintptr_t _sys_mmap_device_io(size_t length, DWORD base);
KT48_API int _sys_munmap_device_io(uintptr_t handle, size_t length);

/* Heaps: one per process, its handle the process id. */
KT48_API HANDLE _sys_HeapCreate(DWORD options, size_t initialSize, size_t maximumSize);
KT48_API HANDLE _sys_GetProcessHeap(void);
KT48_API void *_sys_HeapAlloc(HANDLE heap, DWORD flags, size_t size);
KT48_API BOOL _sys_HeapFree(HANDLE heap, DWORD flags, void *memory);
KT48_API BOOL _sys_HeapDestroy(HANDLE heap);
KT48_API void *_sys_ProcessHeapAlloc(DWORD flags, size_t size);
KT48_API BOOL _sys_ProcessHeapFree(HANDLE heap, void *memory);
KT48_API void *_sys_PrivateHeapAlloc(DWORD flags, size_t size);
KT48_API BOOL _sys_PrivateHeapFree(HANDLE heap, void *memory);
KT48_C_END

#ifdef __cplusplus
/* The registry and its mutex: 0, or -1. */
KT48_API int Memory_Init();
KT48_API int Memory_Term();
#endif

#endif
