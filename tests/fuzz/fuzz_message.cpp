// Task messages of any header and size, to the target's own node and to
// nodes of nobody's, received into buffers of any size in either mode.
// What is sent arrives whole and in order, a message larger than the
// buffer is dropped, and a receive never writes past the room it is given
// nor a send reads past the message (every buffer ends where memory
// without access begins).
#include "fuzz_support.h"

#include "QelMsg_Client.h"
#include "kt48api.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

constexpr DWORD kNode = 0x0F01;

std::deque<std::vector<uint8_t>> g_waiting;  // sent to the node and not yet taken

void receive(uint32_t room, DWORD mode) {
    // A negative size is a room of 4 GiB on the target: the buffer then holds the largest message.
    const size_t bytes = room == 0xFFFFFFFFu ? QELMSG_MAX_MESSAGE : room > 0 ? room : 1;
    const kt48fuzz::Exact buffer(bytes);
    const int rc = _sys_RcvMsg(kNode, static_cast<LONG>(room), buffer.get(), mode);
    int expected = SYSMSG_ERR_BUSY;  // nothing waiting
    if (mode > SYSMSG_NOWAIT || room == 0) expected = SYSMSG_ERR_PARAM;
    else if (!g_waiting.empty()) expected = g_waiting.front().size() <= room ? SYSMSG_RECEIVED : SYSMSG_ERROR;
    if (rc != expected) kt48fuzz::Fail("receive into %u bytes, mode %u: %d, expected %d", room, mode, rc, expected);
    if (rc == SYSMSG_RECEIVED && !std::equal(g_waiting.front().begin(), g_waiting.front().end(), buffer.get()))
        kt48fuzz::Fail("a message of %zu bytes arrived changed", g_waiting.front().size());
    if (rc == SYSMSG_RECEIVED || rc == SYSMSG_ERROR) g_waiting.pop_front();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kt48fuzz::StartSession();
    if (QelMsg_RegisterNode_kt48(kNode, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK)
        kt48fuzz::Fail("the node cannot be registered");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        const uint8_t op = in.Take<uint8_t>();
        // Sizes around the header's and the largest message's, or any.
        const uint32_t raw = in.Take<uint32_t>();
        const uint32_t length = op & 0x40 ? raw % 40 : op & 0x20 ? QELMSG_MAX_MESSAGE - 8 + raw % 16 : raw % 70000;
        if (op & 1) {
            // A wait only while a message waits: a wait for nothing would wait for ever.
            const DWORD mode = op & 8 ? raw | 2 : op & 4 || g_waiting.empty() ? SYSMSG_NOWAIT : SYSMSG_WAIT;
            receive(op & 2 ? 0xFFFFFFFFu : length, mode);
            continue;
        }
        const kt48fuzz::Exact message(length);
        for (uint32_t i = 0; i < length; ++i) message.get()[i] = static_cast<uint8_t>(in.Take<uint8_t>() ^ i);
        const DWORD to = op & 2 ? kNode : op & 4 ? 0 : kNode + 1 + (raw >> 20);
        const int rc = _sys_SndMsg(to, length, message.get());
        int expected = SYSMSG_ERROR;  // a node of nobody's
        if (length == 0 || length > QELMSG_MAX_MESSAGE || to == 0 || to > 0xFFFF) expected = SYSMSG_ERR_PARAM;
        else if (to == kNode) expected = rc == SYSMSG_ERR_BUSY ? SYSMSG_ERR_BUSY : SYSMSG_SENT;  // full: told so
        if (rc != expected) kt48fuzz::Fail("send of %u bytes to %u: %d, expected %d", length, to, rc, expected);
        if (rc == SYSMSG_SENT) g_waiting.emplace_back(message.get(), message.get() + length);
    }
    // The next input starts with an empty queue.
    while (!g_waiting.empty()) receive(0xFFFFFFFFu, SYSMSG_NOWAIT);
    receive(0xFFFFFFFFu, SYSMSG_NOWAIT);
    return 0;
}
