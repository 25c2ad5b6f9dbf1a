// Critical sections: process-private recursive mutexes in the caller's
// storage. Every failure is logged; the calls return nothing.

#include "kt48api/sync.h"

#include "../Common/_sysLog.h"

#include <pthread.h>

namespace {

const char kSourceFile[] = "KT48Exclude/_sysCSection";

// The check and the records every call on a critical section shares:
// a null section is refused, and a failure of the mutex call is logged
// with its error number.
template <typename Call>
void onSection(void *cs, const char *function, Call call) {
    if (cs == nullptr) {
        KT48_LOG(4, __LINE__, function, "Parameter ERROR In %s", function);
        return;
    }
    const int rc = call(static_cast<pthread_mutex_t *>(cs));
    if (rc != 0) KT48_LOG(4, __LINE__, function, "ERROR ... ErrNo[%d] In %s", rc, function);
}

int initSection(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
    if (rc == 0) rc = pthread_mutexattr_setrecursive(&attr, PTHREAD_RECURSIVE_ENABLE);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

}  // namespace

extern "C" void _sys_InitializeCriticalSection(void *cs) {
    onSection(cs, "_sys_InitializeCriticalSection", initSection);
}

extern "C" void _sys_EnterCriticalSection(void *cs) { onSection(cs, "_sys_EnterCriticalSection", pthread_mutex_lock); }

extern "C" void _sys_LeaveCriticalSection(void *cs) { onSection(cs, "_sys_LeaveCriticalSection", pthread_mutex_unlock); }

extern "C" void _sys_DeleteCriticalSection(void *cs) {
    onSection(cs, "_sys_DeleteCriticalSection", pthread_mutex_destroy);
}
