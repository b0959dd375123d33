// mgt_params internals shared by the host and client parameter files: trace idioms, the line reader's
// limits and the atomic file writer (temporary file in the same directory, fsync, rename), so that a
// crash or a full disk never leaves a half-written parameters file behind.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "common/mgt_params.h"
#include "common/sys_util.h"

#define PARAMS_TRACE(...)                                                                                    \
    do {                                                                                                     \
        if (sys_trace_level >= 0)                                                                            \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)
#define PARAMS_TRACE_VERBOSE(...)                                                                            \
    do {                                                                                                     \
        if (sys_trace_level > 5)                                                                             \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)

#define PARAMS_LINE_BUF 8192 // line buffer of both readers
#define PARAMS_KEY_MAX 32    // key characters a reader takes
#define PARAMS_VALUE_MAX 512 // value characters the host reader takes
#define PARAMS_KEY_COL 18    // keys are padded to this width, values begin in column 19

// Number parsing of both files: the C library's string-to-long rule, compared as unsigned 32 bits.
ULONG params_strtoul32(const char* s);

// Writes a parameters file as a whole: lines go to a temporary file beside the target, which replaces
// the target only when every line, the flush and the fsync succeeded. Destroying an uncommitted writer
// removes the temporary file and leaves the old file as it was.
class ParamsFileWriter {
public:
    ParamsFileWriter() = default;
    ~ParamsFileWriter();
    ParamsFileWriter(const ParamsFileWriter&) = delete;
    ParamsFileWriter& operator=(const ParamsFileWriter&) = delete;

    // Creates the temporary file with the given mode (not subject to the process's creation mask) and,
    // when gid is not -1, that group.
    bool open(const char* target_path, mode_t mode, long gid = -1);
    // One formatted line; false once any write has failed.
    bool line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flush, fsync, close and rename over the target; false on any failure (the target is untouched).
    bool commit();

private:
    FILE* pf_ = nullptr;
    char tmp_path_[PARAMS_MAX_FILE_PATH + 32] = {};
    char target_path_[PARAMS_MAX_FILE_PATH + 1] = {};
    bool failed_ = false;
    void discard();
};

// The readers of both files over an open stream (the file, or text in memory): every line is checked
// here, and the results are those of Params_read and Params_cli_read.
int Params_read_stream(FILE* pf, MGTI_HOST_INFO* phostinfo);
int Params_cli_read_stream(FILE* pf, MGTI_CLI_INFO* pcliinfo, MGTI_EXTRA_CLI_INFO* pextra_cliinfo,
                           int is_client);

// Joins the directory (ending in "/") and a file name into buf; false when the result does not fit in
// PARAMS_MAX_FILE_PATH characters.
bool params_join_path(char* buf, size_t bufsz, const char* dir, const char* fname);
