// Initialisation entries: the once-per-process initialisation, the
// first-in-system initialisation elected through "KT48API_INIT", and the
// command-line switches of the log controls; the software-update file
// names and the hard reset.

#include "kt48api/init.h"
#include "kt48api/internal.h"
#include "kt48api/log.h"
#include "kt48api/event.h"
#include "kt48api/memory.h"
#include "kt48api/stub.h"
#include "kt48api/sync.h"
#include "kt48api/shm.h"
#include "kt48api/thread.h"

#include "../Common/_sysLayout.h"
#include "../Common/_sysLog.h"
#include "../KT48Exclude/_sysExcludeInit.h"
#include "../KT48Exclude/_sysMutex.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

const char kSourceFile[] = "KT48Setup/_sysCommon";

// Process initialisation guard: set once the initialisation was attempted,
// whether it succeeded or not, so that a failure is reported only once.
pthread_mutex_t g_processInitLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_processInitDone = 0;

// The per-process hooks of the families, in their order; the first
// failure ends the sequence with its result.
int processHooks() {
    int (*const hooks[])() = {Mutex_Init, Semaphore_Init, Memory_Init, Event_Init, ErrTrap_Init,
                              Interlocked_Init};
    for (int (*hook)() : hooks)
        if (int rc = hook()) return rc;
    return 0;
}

const char kUpdateDirectory[] = "/Quorvanel/system";

const char *updatePrefix(int medium) { return medium == UPDATE_MEDIUM_INTERNAL ? "/Z01" : "/U"; }

}  // namespace

int KT48API_ProcessInit(unsigned int (*)()) {
    pthread_mutex_lock(&g_processInitLock);
    if (g_processInitDone != 0) {
        pthread_mutex_unlock(&g_processInitLock);
        return 0;
    }
    QelStd_ProcessInitialize();
    int result = Layout_Check("KT48API_ProcessInit");
    if (result == 0) result = processHooks();
    if (result == 0) QelMsg_Process_Init();
    _sys_SetupMcLog();
    _sys_SetupNsLog();
    _sys_SetupPLog();
    g_processInitDone = 1;
    pthread_mutex_unlock(&g_processInitLock);
    return result;
}

extern "C" int _sys_SetupKT48API(unsigned int word) {
    INI_WaitInitOrvaComp(word);
    // The word is only passed on; the initialisation does not use it.
    return KT48API_ProcessInit(reinterpret_cast<unsigned int (*)()>(static_cast<uintptr_t>(word)));
}

extern "C" int KT48API_SystemInit(void) { return _sys_SetupKT48API(0); }

extern "C" int KT48API_Init(unsigned int word) {
    orva::SharedMemory<unsigned int> init("KT48API_INIT");
    if (!init.mapped) {
        KT48_LOG(4, __LINE__, "KT48API_Init", "ERROR KT48API_INIT cannot be mapped");
        return KT48API_ERR_INIT_OBJECT;
    }
    // A process that died during its election leaves the lock to the next
    // one; its system part is redone when it had not finished (the value
    // is still 0).
    pthread_mutex_t *lock = *init.mutex;
    const int rc = Mutex_Take(lock);
    if (!Mutex_Regained(lock, rc, "KT48API_Init", "KT48API_INIT")) {
        KT48_LOG(4, __LINE__, "KT48API_Init", "ERROR KT48API_INIT lock failed ErrNo[%d]", rc);
        return KT48API_ERR_INIT_OBJECT;
    }

    int result;
    if (*init.data != 0) {
        result = KT48API_ProcessInit(nullptr);
    } else {
        result = word != 0 ? KT48API_ERR_WORD : 0;
        QelStd_ProcessInitialize();
        if (result == 0) result = Layout_Check("KT48API_Init");
        if (result == 0) result = Exclude_CreateSystemObjects();
        if (result == 0)
            KT48_LOG(1, 374, "KT48API_Init", "SUCCESS In Exclude_Init");
        else
            KT48_LOG(4, 380, "KT48API_Init", "ERROR In Exclude_Init");
        QelMsg_System_Init();
        if (result == 0) result = KT48API_ProcessInit(nullptr);
        *init.data = 1;
    }
    pthread_mutex_unlock(lock);
    return result;
}

extern "C" void _sys_ProcessArguments(int argc, char **argv) {
    if (argv == nullptr || argc <= 0) return;
    // getopt's process-wide scan state is used as it stands.
    int c;
    while ((c = getopt(argc, argv, "l:m:rt:")) != -1) {
        switch (c) {
            case 'l': ORVA_SetLogMethod(optarg); break;
            case 'm': ORVA_SetLogControlMask(optarg); break;
            case 'r': _sys_EnablePLog(); break;
            case 't': ORVA_SetTransmissionLog(optarg); break;
            default: break;  // unknown switches and missing arguments are ignored
        }
    }
}

__attribute__((destructor)) void my_fini() {}

extern "C" int _sys_GetForceVupFileName(char *name, int medium) {
    if (name == nullptr) return UPDATE_ERR_VERSION;
    std::snprintf(name, UPDATE_FILE_NAME_SIZE, "%s%s%s", updatePrefix(medium), kUpdateDirectory, "/forcevup.dat");
    return 0;
}

extern "C" int _sys_GetVupFileName(char *name, int medium) {
    if (name == nullptr) return UPDATE_ERR_VERSION;
    // The unit keeps no version record: cleared, it names version 00
    // rather than whatever the stack held.
    unsigned char version[32] = {};
    if (_sys_GetPrgVer(version) != 0) return UPDATE_ERR_VERSION;
    std::snprintf(name, UPDATE_FILE_NAME_SIZE, "%s%s%s%02x%s", updatePrefix(medium), kUpdateDirectory, "/NA_D0_",
                  version[3], ".bin");
    return 0;
}

extern "C" void _sys_reset(void) {
    QelLog(4, 885, "_sys_reset", " _sys_reset:%s:LINE %d\r\n #### HARD RESET !! ####\r\n", kSourceFile, 885);
    const uintptr_t reg = _sys_mmap_device_io(4, SYS_RESET_REGISTER);
    if (reg == 0) {
        // Writing through a null register would crash without a word on why.
        KT48_LOG(4, __LINE__, "_sys_reset", "ERROR reset register cannot be mapped");
        _sys_Exit();
    }
    _sys_out32(reg, SYS_RESET_REQUEST);
    // The unit resets at the write. A register that resets nothing (the
    // host's emulated one) leaves the caller to end as the reset would
    // have ended it: at once, without its exit handlers.
    _exit(SYS_RESET_EXIT_STATUS);
}

extern "C" int _sys_UpManage(DWORD, DWORD mode) {
    if (mode == 1 || mode == 2) _sys_reset();
    return 0;
}
