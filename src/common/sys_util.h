// sys_util: the common runtime's interface, the operating-system layer of every program and library.
#pragma once

#include "common/sys_common.h"
#include "common/sys_util_assert.h"
#include "common/sys_util_lock.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_thread.h"
#include "common/sys_util_trace.h"

#if __has_include("common/sys_util_list.h")
#include "common/sys_util_list.h"
#endif
#if __has_include("common/sys_util_event.h")
#include "common/sys_util_event.h"
#endif
#if __has_include("common/sys_util_startup.h")
#include "common/sys_util_startup.h"
#endif
#if __has_include("common/sys_util_process.h")
#include "common/sys_util_process.h"
#endif
