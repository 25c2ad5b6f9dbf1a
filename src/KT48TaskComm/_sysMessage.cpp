// Task messages: thin adapters over the platform messaging library, which
// keep its argument order and translate its statuses into the interface's
// results; the per-task POSIX queues; the message-log filter and control
// block.

#include "kt48api/internal.h"
#include "kt48api/memory.h"
#include "kt48api/message.h"

#include "../Common/_sysPlatform.h"

#include <kt48layout/message.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kQueueNameSize = 32;

// The process that reported a queue smaller than the target's; a child
// made by fork reports its own once.
pid_t g_reportedShallowQueue = 0;

// The control block as this process mapped it; mapped once, kept for good.
KT48MSG_LCB *g_lcb = nullptr;

int sendResult(int status) {
    switch (status) {
        case 0: return SYSMSG_SENT;
        case -1: return SYSMSG_ERR_PARAM;
        case -2: case -3: case -4: case -5: return SYSMSG_ERROR;
        case -6: case -7: return SYSMSG_ERR_BUSY;
        case -8: return SYSMSG_ERR_INTR;
        case -9: return SYSMSG_ERR_SEND;
        default: return SYSMSG_ERROR;
    }
}

int receiveResult(int status) {
    switch (status) {
        case 1: return SYSMSG_CLOSED;
        case 0: return SYSMSG_RECEIVED;
        case -1: return SYSMSG_ERR_PARAM;
        case -2: case -3: case -4: case -5: return SYSMSG_ERROR;
        case -6: case -7: return SYSMSG_ERR_BUSY;
        case -8: return SYSMSG_ERR_INTR;
        default: return SYSMSG_ERROR;
    }
}

// "/SYSMSG_QUEUE_DESCRIPTOR<pno>"; false when it does not fit, since a cut
// name would be another pno's.
bool queueName(int pno, char (&name)[kQueueNameSize]) {
    const int n = std::snprintf(name, sizeof name, "/%s%d", SYSMSG_QUEUE_PREFIX, pno);
    return n > 0 && static_cast<size_t>(n) < sizeof name;
}

// Whether the list holds id: 1, or 0 at its end.
int listed(const KT48MSG_LOG_FLAGS &flags, unsigned short id) {
    for (uint16_t entry : flags.ids) {
        if (entry == KT48MSG_LOG_END) return 0;
        if (entry == id) return 1;
    }
    return 0;
}

}  // namespace

extern "C" int _sys_DeleteMsg(int pno) {
    char name[kQueueNameSize];
    if (!queueName(pno, name)) return -1;
    return mq_unlink_system(name) == 0 ? 0 : -1;
}

extern "C" int _sys_CreateMsg(int pno) {
    _sys_DeleteMsg(pno);
    char name[kQueueNameSize];
    if (!queueName(pno, name)) return -1;
    mq_attr attr{};
    attr.mq_maxmsg = SYSMSG_QUEUE_DEPTH;
    attr.mq_msgsize = SYSMSG_QUEUE_MSGSIZE;
    const mqd_t queue = mq_open_system(name, O_CREAT | O_RDONLY, 0664, &attr);
    if (queue == static_cast<mqd_t>(-1)) {
        QelLog(4, 131, "_sys_CreateMsg", "MsgQueue Create ERROR : Pno[%d], errno[%ld] \n", pno,
               static_cast<long>(_sys_GetLastError()));
        return -1;
    }
    // A host with lower limits than the target's makes smaller queues; the
    // process says so once.
    if ((attr.mq_maxmsg < SYSMSG_QUEUE_DEPTH || attr.mq_msgsize < SYSMSG_QUEUE_MSGSIZE) &&
        __atomic_exchange_n(&g_reportedShallowQueue, getpid(), __ATOMIC_RELAXED) != getpid())
        QelLog(4, __LINE__, "_sys_CreateMsg",
               "MsgQueue Create WARNING : Pno[%d], the host allows [%ld] messages of [%ld] bytes, not [%d] of [%d] \n",
               pno, static_cast<long>(attr.mq_maxmsg), static_cast<long>(attr.mq_msgsize), SYSMSG_QUEUE_DEPTH,
               SYSMSG_QUEUE_MSGSIZE);
    return mq_close(queue) == 0 ? 0 : -1;
}

extern "C" int _sys_SndMsg(DWORD to, DWORD size, void *message) {
    if (message == nullptr) return SYSMSG_ERR_PARAM;
    // The caller's message need not be aligned, nor as long as a header:
    // a shorter one gives what it has, and nothing past it is read.
    SYSMSG_HEADER header{};
    std::memcpy(&header, message, size < sizeof header ? size : sizeof header);
    return sendResult(QelMsg_SendMessage_kt48(header.sender, to, header.code, message, size));
}

extern "C" int _sys_RcvMsg(DWORD node, LONG size, void *buffer, DWORD mode) {
    if (mode != SYSMSG_WAIT && mode != SYSMSG_NOWAIT) return SYSMSG_ERR_PARAM;
    unsigned int a = 0, b = 0;
    // The size is the target's 32-bit value: -1 stays 0xFFFFFFFF.
    const unsigned long room = static_cast<uint32_t>(size);
    const int status = mode == SYSMSG_WAIT ? QelMsg_ReceiveMessage(node, &a, &b, buffer, room)
                                           : QelMsg_ReceiveMessageNotBlocked(node, &a, &b, buffer, room);
    return receiveResult(status);
}

extern "C" int _sys_GetQueuingMsg(unsigned short, unsigned short *) { return SYSMSG_ERR_UNSUPPORTED; }

extern "C" int IsLogging(KT48MSG_LOG_FLAGS *flags, unsigned short id) {
    if (flags == nullptr) return 0;
    switch (flags->control & KT48MSG_LOG_MODE_MASK) {
        case KT48MSG_LOG_ALL: return 1;
        case KT48MSG_LOG_ONLY: return listed(*flags, id);
        case KT48MSG_LOG_EXCEPT: return 1 - listed(*flags, id);
        default: return 0;
    }
}

extern "C" KT48MSG_LCB *PeekMsgLog(void) {
    if (KT48MSG_LCB *lcb = __atomic_load_n(&g_lcb, __ATOMIC_ACQUIRE)) return lcb;
    void *address = nullptr;
    if (_sys_AccessPhysicalMem(KT48MSG_LCB_PHYSICAL, &address, sizeof(KT48MSG_LCB), PHYSMEM_READWRITE) != 0)
        return nullptr;
    // Two first callers map twice; one mapping is kept, so that calling
    // again costs no address space.
    KT48MSG_LCB *expected = nullptr;
    if (__atomic_compare_exchange_n(&g_lcb, &expected, static_cast<KT48MSG_LCB *>(address), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return static_cast<KT48MSG_LCB *>(address);
    _sys_FreePhysicalMem(KT48MSG_LCB_PHYSICAL, address, sizeof(KT48MSG_LCB));
    return expected;
}

int Message_Init() {
    KT48MSG_LCB *lcb = PeekMsgLog();
    if (lcb == nullptr) return 0;
    lcb->magic = KT48MSG_LCB_MAGIC;
    const uint32_t header[5] = {64, 80, 512, 0, 0};
    std::memcpy(lcb->header, header, sizeof header);
    for (KT48MSG_LCB_RECORD &r : lcb->records) {
        r.state = 0xC0000000u;
        std::memset(r.ids, 0xFF, sizeof r.ids);
    }
    return 0;
}

extern "C" void LockMsgLog(void) {}

extern "C" void UnlockMsgLog(void) {}

extern "C" void SetLcbAddr(KT48MSG_LCB *, DWORD) {}

extern "C" int Common_Init(void) { return 0; }
