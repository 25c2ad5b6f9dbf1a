// Physical memory windows, I/O port mappings and the process heap.
// Windows are mapped in whole pages: the offset of the physical address
// in its page is added to the length mapped and to the address returned.

#include "kt48api/internal.h"
#include "kt48api/memory.h"

#include "../Common/_sysPlatform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kPageMask = 0xFFFu;

HANDLE processHeap() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<uint32_t>(getpid()))); }

}  // namespace

extern "C" int _sys_AccessPhysicalMem(DWORD physical, void **address, DWORD size, DWORD flags) {
    if (address == nullptr) return PHYSMEM_ERR_PARAM;
    // size - 1 wraps for 0, so one comparison refuses both 0 and too large.
    if (static_cast<DWORD>(size - 1u) >= PHYSMEM_MAX_WINDOW || (flags != PHYSMEM_READ && flags != PHYSMEM_READWRITE)) {
        *address = nullptr;
        return PHYSMEM_ERR_PARAM;
    }
    const DWORD offset = physical & kPageMask;
    const int prot = flags == PHYSMEM_READWRITE ? PROT_READ | PROT_WRITE : PROT_READ;
    void *base = mmap_device_memory(nullptr, size + offset, prot, 0, physical & ~kPageMask);
    if (base == MAP_FAILED) _sys_Exit();
    *address = static_cast<char *>(base) + offset;
    return 0;
}

extern "C" int _sys_FreePhysicalMem(DWORD physical, void *address, DWORD size) {
    // A size no mapping call accepts is no window: unmapped, it would end
    // the process (0) or take away memory beyond the window (too large).
    if (address == nullptr || static_cast<DWORD>(size - 1u) >= PHYSMEM_MAX_WINDOW) return PHYSMEM_ERR_PARAM;
    const DWORD offset = physical & kPageMask;
    if (munmap_device_memory(static_cast<char *>(address) - offset, static_cast<size_t>(size) + offset) != 0)
        _sys_Exit();
    return 0;
}

extern "C" void _sys_out32(uintptr_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t *>(address) = value;
}

extern "C" uintptr_t _sys_mmap_device_io(size_t length, DWORD base) {
    uintptr_t handle = mmap_device_io(length, static_cast<uint64_t>(base));
    return handle == MAP_DEVICE_FAILED ? 0 : handle;
}

extern "C" int _sys_munmap_device_io(uintptr_t handle, size_t length) {
    return munmap_device_io(handle, length) == 0 ? 0 : -1;
}

extern "C" HANDLE _sys_HeapCreate(DWORD, size_t, size_t) { return processHeap(); }

extern "C" HANDLE _sys_GetProcessHeap(void) { return processHeap(); }

extern "C" void *_sys_HeapAlloc(HANDLE heap, DWORD flags, size_t size) {
    if (heap != processHeap()) return nullptr;
    void *p = std::malloc(size);
    // Only the flag word 8 itself asks for zeroed memory here.
    if (p != nullptr && flags == HEAP_ZERO_MEMORY) std::memset(p, 0, size);
    return p;
}

extern "C" BOOL _sys_HeapFree(HANDLE heap, DWORD, void *memory) {
    if (heap != processHeap()) return FALSE;
    std::free(memory);
    return TRUE;
}

extern "C" BOOL _sys_HeapDestroy(HANDLE heap) { return heap == processHeap() ? TRUE : FALSE; }

extern "C" void *_sys_ProcessHeapAlloc(DWORD flags, size_t size) {
    return (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(size, 1) : std::malloc(size);
}

extern "C" BOOL _sys_ProcessHeapFree(HANDLE, void *memory) {
    std::free(memory);
    return TRUE;
}

extern "C" void *_sys_PrivateHeapAlloc(DWORD flags, size_t size) { return _sys_ProcessHeapAlloc(flags, size); }

extern "C" BOOL _sys_PrivateHeapFree(HANDLE heap, void *memory) { return _sys_ProcessHeapFree(heap, memory); }
