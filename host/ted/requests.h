// The timer server's requests as they arrive, decoded and checked apart
// from the server's threads and sockets, so that any bytes can be tried
// on them directly.
#ifndef KT48_TED_REQUESTS_H
#define KT48_TED_REQUESTS_H

#include "timers.h"

#include <cstddef>
#include <cstdint>

namespace ted {

struct Request {
    const char *problem;  // why it is refused; nullptr for a sound request
    bool listing;         // a look at the running timers, which changes nothing
    bool start;           // a start; otherwise a stop
    uint16_t code;
    uint64_t key;
    int64_t time;         // nanoseconds
    int64_t period;       // nanoseconds; 0 for a one-shot timer and a stop
};

// A message of length bytes, of which bytes holds the first ones, up to
// the size of a timer request (72).
Request Decode(const unsigned char *bytes, size_t length);
// Starts or stops the timer of a sound request at now, a start for the
// requester of identity owner (0: ended already); the reply word: 1 when
// a timer was started or stopped, else 0 (a stop of no timer, or a start
// when the table is full).
uint32_t Apply(TimerTable &t, const Request &r, int64_t now, uint64_t owner);

}  // namespace ted

#endif
