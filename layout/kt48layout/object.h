// The object behind orva::SharedMemory<T>.
#ifndef KT48LAYOUT_OBJECT_H
#define KT48LAYOUT_OBJECT_H

#include "setup.h"

#include <pthread.h>

namespace orva {

// The value, then its mutex at the next offset the host's mutex may live
// at, then the set-up stamp, which tells a process that maps the object
// whether its mutex was prepared.
template <typename T>
struct SharedObject {
    T value;
    pthread_mutex_t mutex;
    SETUP_STAMP setup;
};

}  // namespace orva

static_assert(offsetof(orva::SharedObject<unsigned int>, value) == 0, "the value leads the object");
// 4 + 8 = 12 bytes on the target: the value, then its mutex at 4. The
// host's mutex follows the value at its alignment, at 4 on the 32-bit
// hosts as on the target, at 8 on a 64-bit one.
static_assert(offsetof(orva::SharedObject<unsigned int>, mutex) ==
                      layout::alignUp(sizeof(unsigned int), alignof(pthread_mutex_t)) &&
                  offsetof(orva::SharedObject<unsigned int>, mutex) < offsetof(orva::SharedObject<unsigned int>, setup),
              "the mutex follows the value at its alignment; the stamp comes last");

namespace layout {
constexpr uint64_t kObjectLayout = mixAll(kSetupLayout, sizeof(pthread_mutex_t),
                                          sizeof(orva::SharedObject<unsigned int>),
                                          offsetof(orva::SharedObject<unsigned int>, mutex),
                                          offsetof(orva::SharedObject<unsigned int>, setup));
}

#endif
