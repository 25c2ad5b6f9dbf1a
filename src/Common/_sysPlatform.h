// The platform calls the library stands on. On the target these are the
// platform's own libraries and the QNX C library; on the host, the host
// platform layer supplies the same names. The library reaches the host
// through these headers only, and each call they declare says there
// what the library may rely on.
#ifndef KT48_SYSPLATFORM_H
#define KT48_SYSPLATFORM_H

#include <INI_OrvaComp.h>
#include <NS_Logger.h>
#include <QelMsg_Client.h>
#include <QelStd.h>
#include <libc_regex.h>
#include <procid.h>
#include <qnx_ext.h>
#include <qnx_msg.h>
#include <wakeword.h>

#endif
