// Names given to every create and open: events, system mutexes, system
// and in-process semaphores, shared data and regions. Each input is a few
// calls, each with a name of any bytes and a terminator, ending where
// memory without access begins (a name longer than any limit has no terminator
// within the bytes a call may read). Whatever a call made is deleted
// again; after each input the session holds the objects it held before,
// and every table still takes a new name, so no input leaks a slot.
#include "fuzz_support.h"

#include "kt48api.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

enum Family { kEvent, kMutex, kSemaphore, kSemaphoreInProcess, kShareData, kRegion, kFamilies };

struct Made {
    Family family;
    uintptr_t handle;
    std::string name;  // shared data and regions are deleted by name
};

std::vector<std::string> g_baseline;
std::vector<uintptr_t> g_ownSemaphores;  // the library's own: a delete would end the process's only handle

bool holds(const std::vector<Made> &made, Family family, uintptr_t h) {
    for (const Made &m : made)
        if (m.family == family && m.handle == h) return true;
    return false;
}

// Makes one object of the family under name; false when the call refused.
bool make(Family family, const char *name, uint8_t flags, std::vector<Made> &made) {
    uintptr_t h = 0;
    switch (family) {
        case kEvent:
            h = _sys_CreateEvent(flags % 3u, static_cast<LONG>(flags), name);
            break;
        case kMutex:
            h = reinterpret_cast<uintptr_t>(_sys_CreateMutex(nullptr, flags & 1, name));
            // A mutex made afresh for an initial owner is held (one that
            // existed is not, and refuses the release).
            if (h != 0 && (flags & 1) != 0) _sys_MutexUnlock(reinterpret_cast<HANDLE>(h));
            break;
        case kSemaphore: {
            const int s = _sys_CreateSemaphore(name);
            h = s > 0 ? static_cast<uintptr_t>(s) : 0;
            break;
        }
        case kSemaphoreInProcess:
            h = reinterpret_cast<uintptr_t>(_sys_CreateSemaphoreInProcess(name));
            break;
        case kShareData: {
            void *address = nullptr;
            unsigned long size = 0;
            if (_sys_CreateShareData(name, 8 + flags, &address) == 0) {
                h = 1;
                if (_sys_LinkShareData(name, &address, &size) != 0 || size != 8u + flags)
                    kt48fuzz::Fail("shared data just made cannot be linked at its size");
            }
            break;
        }
        case kRegion:
            // Only a region that did not exist is this input's to delete.
            if (HSHAREDMEMORY open = OpenSharedMemory(name, 1)) {
                CloseSharedMemory(open);
                return false;
            }
            if (HSHAREDMEMORY region = CreateSharedMemory(name, 16u + flags)) {
                CloseSharedMemory(region);
                h = 1;
            }
            break;
        default:
            break;
    }
    // A semaphore's create in a process that has it open gives the handle
    // it has, without a count of its own: one delete ends it.
    const bool perProcess = family == kSemaphore || family == kSemaphoreInProcess;
    if (family == kSemaphore && std::find(g_ownSemaphores.begin(), g_ownSemaphores.end(), h) != g_ownSemaphores.end())
        return true;
    if (h != 0 && !(perProcess && holds(made, family, h))) made.push_back(Made{family, h, name});
    return h != 0;
}

void remove(const Made &m) {
    int rc = 0;
    switch (m.family) {
        case kEvent: rc = _sys_DeleteEvent(static_cast<DWORD>(m.handle)); break;
        case kMutex: rc = _sys_DeleteMutex(reinterpret_cast<HANDLE>(m.handle)); break;
        case kSemaphore: rc = _sys_DeleteSemaphore(static_cast<int>(m.handle)); break;
        case kSemaphoreInProcess: rc = _sys_DeleteSemaphoreInProcess(reinterpret_cast<HANDLE>(m.handle)); break;
        case kShareData: rc = _sys_DeleteShareData(m.name.c_str()); break;
        case kRegion: DeleteSharedMemory(m.name.c_str()); break;
        default: break;
    }
    if (rc != 0) kt48fuzz::Fail("family %d: the delete of \"%s\" gave %d", m.family, m.name.c_str(), rc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kt48fuzz::StartSession();
    _sys_InitSemaphoreInProcess();
    for (const char *own : {"KT48_EVENT_MUTEX", "THREAD_MNG_TBL"})
        g_ownSemaphores.push_back(static_cast<uintptr_t>(_sys_CreateSemaphore(own)));
    g_baseline = kt48fuzz::SessionObjects();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    std::vector<Made> made;
    for (int call = 0; call < 8 && !in.empty(); ++call) {
        const uint8_t op = in.Take<uint8_t>();
        const std::vector<uint8_t> bytes = in.Bytes(300);
        const kt48fuzz::Exact name(bytes.size() + 1);
        std::copy(bytes.begin(), bytes.end(), name.get());
        name.get()[bytes.size()] = '\0';
        make(static_cast<Family>(op % kFamilies), name.chars(), static_cast<uint8_t>(op / kFamilies), made);
    }
    for (auto m = made.rbegin(); m != made.rend(); ++m) remove(*m);
    // A slot leaked by the input would show once the tables fill: every
    // family takes a name of its own still, and gives it back. Then the
    // session holds what it held before.
    std::vector<Made> probes;
    for (int f = 0; f < kFamilies; ++f)
        if (!make(static_cast<Family>(f), ("KT48FUZZ_PROBE" + std::to_string(f)).c_str(), 0, probes))
            kt48fuzz::Fail("family %d takes no new name after an input", f);
    for (auto m = probes.rbegin(); m != probes.rend(); ++m) remove(*m);
    kt48fuzz::ExpectSessionObjects(g_baseline, "an input's creates and deletes");
    return 0;
}
