// Critical sections: process-private recursive mutexes in the caller's
// storage. Every failure is logged; the calls return nothing.

#include "kt48api/sync.h"

#include "../Common/_sysLog.h"

#include <pthread.h>

namespace {

const char kSourceFile[] = "KT48Exclude/_sysCSection";

}  // namespace

extern "C" void _sys_InitializeCriticalSection(void *cs) {
    if (cs == nullptr) {
        KT48_LOG(4, __LINE__, "_sys_InitializeCriticalSection", "Parameter ERROR In _sys_InitializeCriticalSection");
        return;
    }
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
        if (rc == 0) rc = pthread_mutexattr_setrecursive(&attr, PTHREAD_RECURSIVE_ENABLE);
        if (rc == 0) rc = pthread_mutex_init(static_cast<pthread_mutex_t *>(cs), &attr);
        if (rc != 0)
            KT48_LOG(4, __LINE__, "_sys_InitializeCriticalSection", "ERROR ... ErrNo[%d] In _sys_InitializeCriticalSection", rc);
        pthread_mutexattr_destroy(&attr);
        return;
    }
    KT48_LOG(4, __LINE__, "_sys_InitializeCriticalSection", "ERROR ... ErrNo[%d] In _sys_InitializeCriticalSection", rc);
}

extern "C" void _sys_EnterCriticalSection(void *cs) {
    if (cs == nullptr) {
        KT48_LOG(4, __LINE__, "_sys_EnterCriticalSection", "Parameter ERROR In _sys_EnterCriticalSection");
        return;
    }
    int rc = pthread_mutex_lock(static_cast<pthread_mutex_t *>(cs));
    if (rc != 0) KT48_LOG(4, __LINE__, "_sys_EnterCriticalSection", "ERROR ... ErrNo[%d] In _sys_EnterCriticalSection", rc);
}

extern "C" void _sys_LeaveCriticalSection(void *cs) {
    if (cs == nullptr) {
        KT48_LOG(4, __LINE__, "_sys_LeaveCriticalSection", "Parameter ERROR In _sys_LeaveCriticalSection");
        return;
    }
    int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(cs));
    if (rc != 0) KT48_LOG(4, __LINE__, "_sys_LeaveCriticalSection", "ERROR ... ErrNo[%d] In _sys_LeaveCriticalSection", rc);
}

extern "C" void _sys_DeleteCriticalSection(void *cs) {
    if (cs == nullptr) {
        KT48_LOG(4, __LINE__, "_sys_DeleteCriticalSection", "Parameter ERROR In _sys_DeleteCriticalSection");
        return;
    }
    int rc = pthread_mutex_destroy(static_cast<pthread_mutex_t *>(cs));
    if (rc != 0) KT48_LOG(4, __LINE__, "_sys_DeleteCriticalSection", "ERROR ... ErrNo[%d] In _sys_DeleteCriticalSection", rc);
}
