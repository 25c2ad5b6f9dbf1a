// The wait on a single handle whose kind the caller does not say: the
// process's wait-object registry tells a system mutex from a thread.
// Events and semaphores are not registered, so they are not waited on.

#include "kt48api/sync.h"
#include "kt48api/thread.h"

#include "_sysWaitObject.h"

#include <cstdint>

extern "C" int _sys_WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    HANDLE_KIND kind;
    // The registry's lock is not held during the wait: others may register
    // and remove handles meanwhile.
    if (handle == nullptr || !WaitObject_Lookup(handle, &kind)) return WAIT_FAILED;
    switch (kind) {
        case HANDLE_KIND_MUTEX:
            // A 32-bit INFINITE is the mutex's -1.
            return _sys_MutexLock(handle, static_cast<long>(static_cast<int32_t>(timeoutMs)));
        case HANDLE_KIND_THREAD: {
            void *exitCode = nullptr;
            const pthread_t thread = static_cast<pthread_t>(reinterpret_cast<uintptr_t>(handle));
            switch (_sys_WaitExitThread(thread, timeoutMs, &exitCode)) {
                case THREAD_OK: return WAIT_OBJECT_0;
                case THREAD_ERR_TIMEOUT: return WAIT_TIMEOUT;
                default: return WAIT_FAILED;
            }
        }
        default: return WAIT_FAILED;
    }
}
