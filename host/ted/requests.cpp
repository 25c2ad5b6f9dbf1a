/*
 * Decode copies a received message into a zeroed timer request and either marks it a listing or
 * checks its fields in a fixed order, keeping the first fault as the problem. Apply turns only a
 * sound start or stop into a table change at the given time.
 */
#include "requests.h"

#include "kt48api/timer.h"

#include <kt48layout/message.h>

#include <cstring>

namespace ted {

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1000000;

}  // namespace

Request Decode(const unsigned char *bytes, size_t length) {
    Request out{};
    TED_REQUEST r{};
    // Copying at most the request's size leaves a short message's missing fields zero, so the
    // checks below never read past the bytes.
    std::memcpy(&r, bytes, length < sizeof r ? length : sizeof r);
    out.code = r.header.code;
    if (length == sizeof(SYSMSG_HEADER) && r.header.code == TED_TIMER_LIST && r.header.length == 0) {
        out.listing = true;
        return out;
    }
    out.start = r.header.code == TED_TIMER_START;
    // Only the first failing check is kept as the problem.
    if (length != sizeof r) out.problem = "not 72 bytes long";
    else if (r.header.code != TED_TIMER_START && r.header.code != TED_TIMER_STOP) out.problem = "an unknown code";
    else if (r.header.length != sizeof r.body) out.problem = "a body length other than 56";
    else if (r.body.pno == 0) out.problem = "pno 0";
    else if (r.body.unit != 1) out.problem = "a time unit other than milliseconds (1)";
    else if (r.body.arm != (out.start ? 1 : 0)) out.problem = "an arm field that contradicts the code";
    else if (out.start && ((r.body.kind != TIMER_ONESHOT && r.body.kind != TIMER_CYCLIC) || r.body.time == 0))
        out.problem = "a kind other than 1 or 2, or a time of 0";
    if (out.problem != nullptr) return out;
    out.key = Key(r.body.pno, r.body.timerId);
    if (out.start) {
        // For example, 250 ms becomes 250000000 ns, and a cyclic timer repeats with that same
        // interval.
        out.time = r.body.time * kNanosecondsPerMillisecond;
        out.period = r.body.kind == TIMER_CYCLIC ? out.time : 0;
    }
    return out;
}

uint32_t Apply(TimerTable &t, const Request &r, int64_t now, uint64_t owner) {
    if (r.problem != nullptr || r.listing) return 0;
    // A start falls due at now plus its time.
    const bool done = r.start ? TableStart(t, r.key, now + r.time, r.period, owner) : TableStop(t, r.key);
    return done ? 1 : 0;
}

}  // namespace ted
