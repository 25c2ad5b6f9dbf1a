// The calls of the older interface that have a fixed result (their table
// is stub_table.h), the backup-memory calls of a unit without backup
// memory, and the display and file-system queries.

#include "kt48api/stub.h"

#include <type_traits>

namespace {

// A row's result as the call's type: 0 and -1 of a pointer type are the
// null pointer and the all-ones handle.
template <typename T>
T stubResult(intptr_t value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(value);
    else
        return static_cast<T>(value);
}

// The size calls hand a 16-bit size on; one that does not fit is refused
// rather than cut.
int narrowSize(int rc, DWORD size, uint16_t *out) {
    if (rc != 0) return rc;
    if (size > 0xFFFFu) return BACKUP_ERR_ABSENT;
    if (out != nullptr) *out = static_cast<uint16_t>(size);
    return 0;
}

int dramArea(DWORD area) { return area > BACKUP_AREA_MAX ? BACKUP_ERR_REFUSED : BACKUP_ERR_ABSENT; }

}  // namespace

#define KT48_STUB(type, name, params, result) \
    extern "C" type name params { return stubResult<type>(result); }
#define KT48_STUB_CXX(type, name, params, result) \
    type name params { return stubResult<type>(result); }
#define KT48_STUB_NONE(name, params) \
    extern "C" void name params {}
#define KT48_STUB_NONE_CXX(name, params) \
    void name params {}
#include "kt48api/stub_table.h"

uint32_t fsysflagtopaddr = 0;

extern "C" int _sys_GetDisplayInfo(SYS_DISPLAY_INFO *info) {
    if (info == nullptr) return DISPLAY_ERR_PARAM;
    info->width = 800;
    info->height = 480;
    return 0;
}

extern "C" int _sys_GetFileAccessFlag(unsigned char *flag) {
    if (flag != nullptr) *flag = 1;
    return 0;
}

extern "C" int _sys_GetFSAccessSts(unsigned char *status) {
    if (status != nullptr) *status = 0;
    return 0;
}

extern "C" int _sys_DramWt32(DWORD area, DWORD, const void *, DWORD) { return dramArea(area); }

extern "C" int _sys_DramRd32(DWORD area, DWORD, void *, DWORD) { return dramArea(area); }

extern "C" int _sys_DramSz32(DWORD area, DWORD *) { return dramArea(area); }

extern "C" int _sys_DramFil32Crc(DWORD area, DWORD, DWORD, DWORD) { return dramArea(area); }

extern "C" int _sys_DramWt(DWORD area, uint16_t offset, const void *data, uint16_t size) {
    return _sys_DramWt32(area, offset, data, size);
}

extern "C" int _sys_DramRd(DWORD area, uint16_t offset, void *data, uint16_t size) {
    return _sys_DramRd32(area, offset, data, size);
}

extern "C" int _sys_DramFilCrc(DWORD area, uint16_t offset, DWORD value, uint16_t size) {
    return _sys_DramFil32Crc(area, offset, value, size);
}

extern "C" int _sys_DramSz(DWORD area, uint16_t *size) {
    DWORD size32 = 0;
    const int rc = _sys_DramSz32(area, &size32);
    return narrowSize(rc, size32, size);
}

extern "C" int _sys_SramFil(DWORD area, uint16_t offset, DWORD value, uint16_t size) {
    return _sys_SramFil32(area, offset, value, size);
}

extern "C" int _sys_SramRd(DWORD area, uint16_t offset, void *data, uint16_t size) {
    return _sys_SramRd32(area, offset, data, size);
}

extern "C" int _sys_SramSz(DWORD area, uint16_t *size) {
    DWORD size32 = 0;
    const int rc = _sys_SramSz32(area, &size32);
    return narrowSize(rc, size32, size);
}
