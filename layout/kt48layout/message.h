// Task messages on the wire, the timer server's requests and expiries, and
// the message-log control block: layouts that the processes of one system
// and the timer server read alike.
#ifndef KT48LAYOUT_MESSAGE_H
#define KT48LAYOUT_MESSAGE_H

#include "setup.h"

#include "kt48api/message.h"
#include "kt48api/timer.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "messages are little-endian as they stand in memory");

static_assert(sizeof(SYSMSG_HEADER) == 16 && offsetof(SYSMSG_HEADER, sender) == 4 &&
                  offsetof(SYSMSG_HEADER, receiver) == 6 && offsetof(SYSMSG_HEADER, code) == 8 &&
                  offsetof(SYSMSG_HEADER, length) == 10 && offsetof(SYSMSG_HEADER, spare) == 12 &&
                  offsetof(SYSMSG_HEADER, reserved2) == 14,
              "a message header is reserved word, sender, receiver, code, length, two bytes, reserved");
static_assert(sizeof(KT48MSG_LOG_FLAGS) == 36 && offsetof(KT48MSG_LOG_FLAGS, ids) == 4,
              "a log filter is its control word, then sixteen ids");
static_assert(sizeof(KT48MSG_LCB_RECORD) == 20 && offsetof(KT48MSG_LCB_RECORD, ids) == 4,
              "a control-block record is a word, then eight ids");
static_assert(sizeof(KT48MSG_LCB) == 20504 && offsetof(KT48MSG_LCB, header) == 4 &&
                  offsetof(KT48MSG_LCB, records) == 24,
              "the control block is the magic, five header words, then the records");

// A request to the timer server: the header, whose sender and receiver
// are the timer's pno, then the body. Bytes not named here are 0.
struct TED_REQUEST_BODY {
    uint32_t time;  // start: milliseconds, not 0; stop: 0
    uint8_t zero4[8];
    uint16_t pno;
    uint16_t arm;   // 1: start, 0: stop
    uint8_t zero16[32];
    uint32_t timerId;
    uint8_t kind;   // start: TIMER_ONESHOT or TIMER_CYCLIC; stop: 0
    uint8_t unit;   // 1: the time is in milliseconds
    uint8_t zero54[2];
};

struct TED_REQUEST {
    SYSMSG_HEADER header;
    TED_REQUEST_BODY body;
};

static_assert(sizeof(TED_REQUEST_BODY) == 56 && offsetof(TED_REQUEST_BODY, pno) == 12 &&
                  offsetof(TED_REQUEST_BODY, arm) == 14 && offsetof(TED_REQUEST_BODY, timerId) == 48 &&
                  offsetof(TED_REQUEST_BODY, kind) == 52 && offsetof(TED_REQUEST_BODY, unit) == 53,
              "a timer request's body has its fields at the offsets the server reads");
static_assert(sizeof(TED_REQUEST) == 72 && offsetof(TED_REQUEST, body) == 16, "a timer request is 72 bytes");
static_assert(sizeof(TED_EXPIRY) == 16 && offsetof(TED_EXPIRY, count) == 4 && offsetof(TED_EXPIRY, due) == 8,
              "an expiry is the timer id, the count and the due time");

// A look at the running timers, for tools: a request that is a header
// alone with the code TED_TIMER_LIST (length 0), answered with a
// TED_LIST_REPLY and then `listed` records, as many as one reply holds;
// `total` tells how many run.
#define TED_TIMER_LIST 0xF204u

struct TED_LIST_REPLY {
    uint32_t total;
    uint32_t listed;
};

struct TED_LIST_RECORD {
    uint16_t pno;
    uint8_t kind;   // TIMER_ONESHOT or TIMER_CYCLIC
    uint8_t reserved;
    uint32_t timerId;
    int64_t period; // nanoseconds; 0 for a one-shot timer
    int64_t due;    // CLOCK_MONOTONIC nanoseconds
    uint32_t count; // expiries since its start
    uint32_t reserved2;
};

static_assert(sizeof(TED_LIST_REPLY) == 8 && sizeof(TED_LIST_RECORD) == 32 && offsetof(TED_LIST_RECORD, due) == 16,
              "a listing is two counts, then records of 32 bytes");

namespace layout {
constexpr uint64_t kMessageLayout = mixAll(kSetupLayout, sizeof(SYSMSG_HEADER), sizeof(KT48MSG_LCB),
                                           sizeof(TED_REQUEST), sizeof(TED_EXPIRY),
                                           sizeof(TED_LIST_RECORD));
}

#endif
