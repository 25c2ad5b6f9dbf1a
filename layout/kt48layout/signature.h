// The signature of the shared layouts of this build. Processes of one
// system must lay out the shared tables alike: the first process records
// its signature in the region "KT48_LAYOUT", and a process whose build
// differs refuses its initialisation instead of reading garbage. Every
// family with a record in shared memory adds its part here.
#ifndef KT48LAYOUT_SIGNATURE_H
#define KT48LAYOUT_SIGNATURE_H

#include "event.h"
#include "message.h"
#include "mutex.h"
#include "object.h"
#include "openers.h"
#include "semaphore.h"
#include "sharedata.h"
#include "thread.h"

namespace layout {

constexpr uint64_t kSharedLayoutSignature =
    mixAll(kObjectLayout, kOpenersLayout, kMutexLayout, kSemaphoreLayout, kShareDataLayout, kEventLayout,
           kMessageLayout, kThreadLayout);

static_assert(kSharedLayoutSignature != 0, "0 marks an unrecorded signature");

}  // namespace layout

#endif
