// sys_file: files and directories for object record files, backup and restore and the model worker.
// Path checks, existence and size queries, the working directory, directory creation, removal and
// listing, and SYSFILE_STATE, an open-file record that remembers a file's path, how it was opened and how
// far it has been read or written. Functions return TRUE (1) or FALSE (0); failures of the operating
// system are traced ("Tr [fle-...]") unless the caller asked for an out-flag that reports them.
#pragma once

#include "common/sys_common.h"

#define SYSFILE_MAX_PATH_LEN 256 // 255 characters and the terminator
#define SYSFILE_INVALID_FILE_DESC (-1)

#define SYSFILE_ORIGIN_LIST 288      // listing array
#define SYSFILE_ORIGIN_LIST_GROW 289 // listing array growth

typedef enum SYSFILE_ACCESS_BEHAVIOR {
    SYSFILE_READ = 0,
    SYSFILE_WRITE_APPEND = 1,
    SYSFILE_WRITE_OVERWRITE = 2, // from the start; the file is cut to what is written
} SYSFILE_ACCESS_BEHAVIOR;

typedef enum SYSFILE_EXISTENCE_BEHAVIOR {
    SYSFILE_MUST_EXIST = 0,
    SYSFILE_MUST_NOT_EXIST = 1,
    SYSFILE_CREATE_IF_NOT_EXIST = 2,
} SYSFILE_EXISTENCE_BEHAVIOR;

typedef struct SYSFILE_STATE {
    char file_path[SYSFILE_MAX_PATH_LEN]; // empty: not initialised
    BOOLEAN is_binary;
    SYSFILE_ACCESS_BEHAVIOR access_behavior;       // SYSFILE_READ when closed
    SYSFILE_EXISTENCE_BEHAVIOR existence_behavior; // SYSFILE_MUST_NOT_EXIST when cleared or closed
    int init_flags;                                // added to every open
    int open_flags;                                // of the current open; 0 when closed
    int fd;                                        // SYSFILE_INVALID_FILE_DESC when closed
    ULONGLONG offset;                              // bytes read, written or skipped since initialisation
} SYSFILE_STATE;

typedef struct SYSFILE_STAT_INFO {
    BOOLEAN exists;
    BOOLEAN is_dir;
    ULONGLONG size;
} SYSFILE_STAT_INFO;

// One slot of a file listing: a NUL-terminated name.
typedef char SYSFILE_NAME[SYSFILE_MAX_PATH_LEN];

// Paths and names.
BOOLEAN Sysfile_is_path_valid(const char* ppath);
BOOLEAN Sysfile_is_name_valid(const char* pname);
BOOLEAN Sysfile_stat(const char* ppath, SYSFILE_STAT_INFO* pstat_info_out);
BOOLEAN Sysfile_exists(const char* ppath, BOOLEAN* pexists_out);
BOOLEAN Sysfile_get_len(const char* pfile_path, ULONGLONG* plen_out);

// Directories.
BOOLEAN Sysfile_get_dir(char* pdir_path_buf_out, size_t dir_path_buf_len, BOOLEAN* ptoo_long_out);
BOOLEAN Sysfile_change_dir(const char* pdir_path, BOOLEAN* pdoes_not_exist_out);
BOOLEAN Sysfile_make_dir(const char* pdir_path, BOOLEAN* palready_exists_out);
BOOLEAN Sysfile_remove_dir(const char* pdir_path);
// Entries of a directory that are not directories and whose names begin with the prefix (null: all), in
// directory order. The array comes from Sys_malloc and belongs to the caller (Sys_free); null when empty.
BOOLEAN Sysfile_list_files_in_dir(const char* pdir_path, const char* pprefix, ULONG* pnum_file_names_out,
                                  SYSFILE_NAME** pppfile_names_out);

// Files by path.
BOOLEAN Sysfile_remove_file(const char* pfile_path);
BOOLEAN Sysfile_delete_file(const char* pfile_path, BOOLEAN* perror_out);

// Open-file records.
void Sysfile_clear_state(SYSFILE_STATE* pfs);
BOOLEAN Sysfile_init_state(SYSFILE_STATE* pfs, const char* pfile_path, BOOLEAN is_binary);
BOOLEAN Sysfile_is_init(const SYSFILE_STATE* pfs);
BOOLEAN Sysfile_open(SYSFILE_STATE* pfs, SYSFILE_ACCESS_BEHAVIOR access_behavior,
                     SYSFILE_EXISTENCE_BEHAVIOR existence_behavior, BOOLEAN* pexists_out);
// The same for the file pname (one name, no '/') of the directory open as dir_fd; a symbolic link of that
// name is not followed. The record's path stays what it was initialised with (it names the file in traces).
BOOLEAN Sysfile_open_at(SYSFILE_STATE* pfs, int dir_fd, const char* pname,
                        SYSFILE_ACCESS_BEHAVIOR access_behavior,
                        SYSFILE_EXISTENCE_BEHAVIOR existence_behavior, BOOLEAN* pexists_out);
BOOLEAN Sysfile_is_open(const SYSFILE_STATE* pfs);
BOOLEAN Sysfile_close(SYSFILE_STATE* pfs);
BOOLEAN Sysfile_delete(SYSFILE_STATE* pfs);
BOOLEAN Sysfile_write(SYSFILE_STATE* pfs, const void* pdata, size_t data_len);
BOOLEAN Sysfile_read(SYSFILE_STATE* pfs, void* pdata_buf_out, size_t data_len, size_t* pdata_read_len_out);
BOOLEAN Sysfile_seek(SYSFILE_STATE* pfs, ULONG distance);
// Bytes between the current position of an open regular file and its end. FALSE (nothing traced) when the
// file is not a regular file, whose end is not known in advance.
BOOLEAN Sysfile_bytes_left(SYSFILE_STATE* pfs, ULONGLONG* pleft_out);
