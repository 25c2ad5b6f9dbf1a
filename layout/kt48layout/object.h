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
static_assert(offsetof(orva::SharedObject<unsigned int>, mutex) % alignof(pthread_mutex_t) == 0 &&
                  offsetof(orva::SharedObject<unsigned int>, mutex) < offsetof(orva::SharedObject<unsigned int>, setup),
              "the mutex follows the value at its alignment; the stamp comes last");

namespace layout {
constexpr uint64_t kObjectLayout = mixAll(kSetupLayout, sizeof(pthread_mutex_t),
                                          sizeof(orva::SharedObject<unsigned int>),
                                          offsetof(orva::SharedObject<unsigned int>, mutex),
                                          offsetof(orva::SharedObject<unsigned int>, setup));
}

#endif
