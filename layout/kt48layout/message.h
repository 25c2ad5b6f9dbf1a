// Task messages on the wire and the message-log control block: layouts
// that processes of one system, and the timer server, read alike.
#ifndef KT48LAYOUT_MESSAGE_H
#define KT48LAYOUT_MESSAGE_H

#include "setup.h"

#include "kt48api/message.h"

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

namespace layout {
constexpr uint64_t kMessageLayout = mixAll(kSetupLayout, sizeof(SYSMSG_HEADER), sizeof(KT48MSG_LCB));
}

#endif
