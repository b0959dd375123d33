// sys_util_process: the remaining operating-system services: starting other programs (grid workers,
// provider programs, the daemon's restarter), installation paths from the environment, the network
// performance factor that scales time-outs, time measurement, GUIDs, the named shared-memory segments in
// which the daemon hands large results to local clients, available physical memory and small helpers.
#pragma once

#include <stdio.h>
#include <time.h>

#include "common/sys_common.h"

#define SYS_GUID_STRLEN 36          // text form of a GUID, hyphens included, without terminator
#define SYS_MAX_NET_PERF_FACTOR 255 // network performance factor at most; 100 is nominal
#define SYS_SPAWN_MAX_VARARGS 16    // further arguments Sys_spawn_varargs passes at most
#define SYS_SPAWN_ENV_MAX 256       // "%s=%s" environment entry of a spawned program, terminator included
#define SYS_MMF_PREFIX "vesk_"      // names of shared-memory segments: prefix, upper and lower id in hex
#define SYS_MMF_NAME_MAX 38         // "vesk_" + at most 32 hex digits + terminator

typedef struct GUID {
    unsigned char data[16];
} GUID;

// Redirection of standard output into a pipe for a program started next.
typedef struct SYS_SPAWN_REC {
    int saved_stdout; // standard output before Sys_spawn_prep
    int pipe_rd;      // read end, for the caller
    int pipe_wr;      // write end, also on standard output until Sys_spawn_cleanup
} SYS_SPAWN_REC;

// A named shared-memory segment held by its creator.
typedef struct SYS_MMF_HANDLE {
    int fd;
    ULONGLONG id_upper; // upper half of the GUID naming the segment
    ULONGLONG id_lower; // lower half
    void* addr;
    int size;
} SYS_MMF_HANDLE;

// Programs.
int Sys_spawn(const char* path, const char* arg0, const char* arg1, const char* var_name);
int Sys_spawn_argv(const char* path, char* const argv[], const char* var_name);
int Sys_spawn_varargs(const char* path, const char* arg0, const char* var_name, ...);
int Sys_spawn_prep(SYS_SPAWN_REC* prec);
int Sys_spawn_cleanup(SYS_SPAWN_REC* prec);
BOOLEAN Sys_spawn_child_is_active(int pid);
FILE* Sys_popen(const char* cmd);
int Sys_exec(const char* path, const char* arg0, const char* arg1);
int Sys_get_pid();
int Sys_get_error();
int Sys_set_flags_on_desc(int fd);
int Sys_set_flags_on_pf(FILE* pf);

// Paths and environment.
int Sys_set_path(const char* var_name, const char* def_path, const char* path);
int Sys_get_path(const char* var_name, const char* def_path, char* path, unsigned pathsz);
int Sys_get_env_path(const char* var_name, char* path, unsigned pathsz);
int Sys_get_data_path();

// Network performance factor.
unsigned Sys_get_adjusted_param(unsigned min, unsigned max, unsigned def, unsigned perf_factor);
unsigned Sys_get_npf(unsigned min, unsigned max, unsigned def, unsigned measured);

// Time.
int Sys_get_time(struct timespec* ptime);
void Sys_get_elapsed_ns(const struct timespec* ptime_begin, const struct timespec* ptime_end,
                        long double* pelapsed_ns);
void Sys_get_elapsed_us(const struct timespec* ptime_begin, const struct timespec* ptime_end,
                        long double* pelapsed_us);

// GUIDs.
int Sys_get_guid(GUID* pguid);
int Sys_guid_to_string(const GUID* pguid, char* pguid_str);
int Sys_guid_from_string(const char* pguid_str, unsigned len, GUID* pguid);
void Sys_guid_to_ulonglong(const GUID* pguid, ULONGLONG* pupper, ULONGLONG* plower);
void Sys_guid_from_ulonglong(const ULONGLONG* pupper, const ULONGLONG* plower, GUID* pguid);

// Shared memory. Segments are created read-write for their owner and their group, no access for others.
// Their group is the one given here (the group of the installation directory, whose members are the
// applications that may reach the store); -1, the default, leaves the creator's group.
void Sys_set_shared_group(long gid);
int Sys_create_mmap_file(SYS_MMF_HANDLE* phandle, int size);
int Sys_close_mmap_file(SYS_MMF_HANDLE* phandle);

// System information and helpers.
ULONGLONG Sys_get_avail_pmem();
unsigned Sys_get_num_lprocs();
double Sys_get_cpu_pct();
int Sys_get_user_name(unsigned user_name_buf_len, char* puser_name_buf, int* puser_name_len);
unsigned Sys_count_bits_set(ULONG v);
char* Sys_strlwr(char* pstr);
int Sys_unlink(const char* path);
const char* Sys_ipstr(ULONG addr);
ULONG Sys_ipval(const char* pstr);
ULONG Sys_ipval_hostname(const char* hostname);

// Available memory in bytes figured from a meminfo-format file (MemFree, Buffers and Cached, in kB);
// -1 when the file cannot be opened. Sys_get_avail_pmem reads /proc/meminfo through it.
long long Sys_avail_pmem_from(const char* meminfo_path);
