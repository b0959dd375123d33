// sys_util_trace: the rotating trace and statistics logs that every process of a host appends to, the
// event log (the host's system log, facility daemon) and the memory statistics that failure paths trace.
#pragma once

#include <cstdio>

#include "common/sys_common.h"
#include "common/sys_util_lock.h"

#define SYS_TRACE_DEF_MAXFLEN (20u * 1024u * 1024u) // rotation limit of both logs unless given
#define SYS_TRACE_FNAME_MAX 85                      // characters of a log file name
#define SYS_TRACE_DIRNAME_MAX 80                    // directory plus log name
#define SYS_TRACE_MSG_MAX 4096                      // formatted message buffer
#define SYS_LOG_DETAIL_MAX 200                      // formatted event detail buffer
#define SYS_TRACE_LOCK_ID 1

#define SYS_LOG_SEV_ERROR 1
#define SYS_LOG_SEV_WARNING 2
#define SYS_LOG_SEV_INFO 3

#define SYS_TRACE_NAME "vesk_tlog"
#define SYS_STATS_NAME "vesk_stats_log"

extern int sys_trace_level;
extern BOOLEAN sys_trace_is_init;
extern BOOLEAN sys_stats_is_init;
extern char sys_trace_fname0[SYS_TRACE_FNAME_MAX + 1];
extern char sys_trace_fname1[SYS_TRACE_FNAME_MAX + 1];
extern char sys_stats_fname0[SYS_TRACE_FNAME_MAX + 1];
extern char sys_stats_fname1[SYS_TRACE_FNAME_MAX + 1];
extern FILE* sys_trace_pf;
extern FILE* sys_stats_pf;
extern ULONGLONG sys_trace_maxflen;
extern ULONGLONG sys_stats_maxflen;
extern THREADSPINL sys_trace_slock;

// Returns 1, -104 when a file name would be too long, -117 when the current trace file cannot be opened.
int Sys_trace_init(const char* log_dir, const char* trace_name, const char* stats_name, int maxflen,
                   int trace_level);
void Sys_trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Sys_trace_int(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Sys_legacy_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Sys_log_stats_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Sys_log_stats();
void Sys_log(const char* src_name, const char* msg, int severity, unsigned modno, unsigned line,
             const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void Sys_trace_cleanup();
void Sys_stats_cleanup();

// Where event-log lines go: the system log unless a sink is installed (priority is LOG_ERR, LOG_WARNING
// or LOG_INFO; the line is the complete text sent). Lets a host process, or a test, capture the events.
typedef void (*SYS_LOG_SINK)(int priority, const char* line);
void Sys_log_set_sink(SYS_LOG_SINK sink);
