/* libkt48api: the whole interface for an application.
 *
 * Plain-name functions have C linkage and this header compiles as C for
 * them; the few functions exported with their parameter list in the
 * symbol are declared for C++ only. */
#ifndef KT48API_H
#define KT48API_H

#include "kt48api/types.h"
#include "kt48api/init.h"
#include "kt48api/shm.h"
#include "kt48api/log.h"
#include "kt48api/internal.h"
#include "kt48api/waitobj.h"
#include "kt48api/sync.h"
#include "kt48api/memory.h"
#include "kt48api/event.h"
#include "kt48api/message.h"
#include "kt48api/timer.h"
#include "kt48api/thread.h"
#include "kt48api/path.h"
#include "kt48api/time.h"
#include "kt48api/process.h"
#include "kt48api/serial.h"
#include "kt48api/file.h"
#include "kt48api/stub.h"

#endif
