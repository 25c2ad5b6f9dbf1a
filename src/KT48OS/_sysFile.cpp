// Files and devices by name. The descriptor is the whole handle; reads
// and writes honour the serial timeouts kept for it.

#include "kt48api/file.h"
#include "kt48api/path.h"
#include "kt48api/serial.h"

#include "../Common/_sysPlatform.h"
#include "_sysSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr size_t kPathBuffer = 255;

// Whether a transfer may go ahead: at once for a handle without a
// timeout of its kind, else once the handle is ready within it.
bool ready(int handle, bool reading) {
    unsigned long readMs = INFINITE, writeMs = INFINITE;
    if (_sys_SerialObjectTimeoutGet(Serial_Key(handle), &readMs, &writeMs) == 0) return true;
    const DWORD timeoutMs = static_cast<DWORD>(reading ? readMs : writeMs);
    if (timeoutMs == INFINITE) return true;
    const int events = Serial_WaitReady(handle, static_cast<short>((reading ? POLLIN : POLLOUT) | POLLPRI), timeoutMs);
    // What a descriptor set would have marked: a hang-up or an error reads.
    return events > 0 && (events & (reading ? POLLIN | POLLHUP | POLLERR : POLLOUT | POLLERR)) != 0;
}

// Offsets are 32-bit: one beyond them is refused as the target's own
// 32-bit offsets would refuse it, never cut to a smaller one.
DWORD offset32(off_t value) {
    if (value < 0) return INVALID_FILE_SIZE;
    if (value > INT32_MAX) {
        errno = EOVERFLOW;
        return INVALID_FILE_SIZE;
    }
    return static_cast<DWORD>(value);
}

}  // namespace

extern "C" KT48_API int _sys_CreateFile(const char *name, DWORD desiredAccess, DWORD shareMode, void *,
                                        DWORD creationDisposition, DWORD, void *) {
    char path[kPathBuffer] = {};
    if (KT48ProcMng_ChangePathName(path, static_cast<int>(sizeof path), name) == 0) return -1;
    int flags = 0;
    switch (desiredAccess) {
    case GENERIC_READ: flags = O_RDONLY; break;
    case GENERIC_READ | GENERIC_WRITE: flags = O_RDWR; break;
    case GENERIC_WRITE: flags = O_WRONLY; break;
    default: return -1;
    }
    static const int kShare[] = {SH_DENYRW, SH_DENYWR, SH_DENYRD, SH_DENYNO};
    static const int kDisposition[] = {0, O_CREAT, 0, O_EXCL, O_CREAT | O_EXCL, O_TRUNC};
    if (creationDisposition < sizeof kDisposition / sizeof kDisposition[0]) flags |= kDisposition[creationDisposition];
    // A serial line opened here must not become the caller's controlling
    // terminal, whose hang-up would end the caller.
    flags |= O_NOCTTY;
    const int share = kShare[shareMode & 3];
    return (flags & O_CREAT) != 0 ? sopen(path, flags, share, 0777) : sopen(path, flags, share);
}

extern "C" KT48_API BOOL _sys_ReadFile(int handle, void *buffer, DWORD length, DWORD *bytesRead, void *) {
    if (bytesRead == nullptr || handle == -1 || !ready(handle, true)) return 0;
    const ssize_t count = read(handle, buffer, length);
    if (count < 0) return 0;
    *bytesRead = static_cast<DWORD>(count);
    return 1;
}

extern "C" KT48_API BOOL _sys_WriteFile(int handle, const void *buffer, DWORD length, DWORD *bytesWritten, void *) {
    if (bytesWritten == nullptr || handle == -1 || !ready(handle, false)) return 0;
    const ssize_t count = write(handle, buffer, length);
    if (count < 0) return 0;
    *bytesWritten = static_cast<DWORD>(count);
    return 1;
}

extern "C" KT48_API BOOL _sys_CloseFile(int handle) {
    _sys_SerialObjectDel(Serial_Key(handle));
    return close(handle) == 0 ? 1 : 0;
}

extern "C" KT48_API DWORD _sys_GetFileSize(int handle, DWORD *) {
    if (handle == -1) return INVALID_FILE_SIZE;
    const off_t position = lseek(handle, 0, SEEK_CUR);
    const off_t size = lseek(handle, 0, SEEK_END);
    if (size < 0) return INVALID_FILE_SIZE;
    if (position != -1) lseek(handle, position, SEEK_SET);
    return offset32(size);
}

extern "C" KT48_API DWORD _sys_SetFilePointer(int handle, LONG distance, LONG *, DWORD moveMethod) {
    static const int kOrigin[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (moveMethod > 2) return INVALID_SET_FILE_POINTER;
    return offset32(lseek(handle, distance, kOrigin[moveMethod]));
}

extern "C" KT48_API int _sys_DeviceIoControl(int handle, DWORD controlCode, void *inBuffer, DWORD inSize,
                                             void *outBuffer, DWORD outSize, DWORD *, void *) {
    if (handle == -1) return 0;
    iov_t in{}, out{};
    in.iov_base = inBuffer;
    in.iov_len = inSize;
    out.iov_base = outBuffer;
    out.iov_len = outSize;
    int information = 0;
    const int rc = devctlv(handle, static_cast<int>(controlCode), inBuffer != nullptr ? 1 : 0,
                           outBuffer != nullptr ? 1 : 0, &in, &out, &information);
    return rc == 0 ? information : 0;
}
