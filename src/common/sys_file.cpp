// sys_file: the file module. Wraps the operating system's file and directory calls for object record
// files, backup and restore and the model worker, and owns the open-file record SYSFILE_STATE (path,
// behaviours of the current open, descriptor, bytes moved through it). Records belong to one thread at a
// time; nothing here takes a lock. The working-directory functions act on the whole process.
#include "common/sys_file.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sys_util_assert.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_process.h"
#include "common/sys_util_trace.h"

namespace {

constexpr size_t kMaxLen = SYSFILE_MAX_PATH_LEN - 1;
constexpr ULONG kMaxListing = 249999999;
constexpr ULONG kFirstListingSlots = 10;

bool stat_says_missing(int err) {
    return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP;
}

} // namespace

// --- Paths and names -------------------------------------------------------------------------------

BOOLEAN Sysfile_is_path_valid(const char* ppath) {
    if (ppath == nullptr || ppath[0] == '\0')
        return FALSE;
    size_t len = strnlen(ppath, SYSFILE_MAX_PATH_LEN);
    if (len > kMaxLen) {
        Sys_trace(0, "Tr [fle-iv0] %u\n", (unsigned)len);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Sysfile_is_name_valid(const char* pname) {
    if (!Sysfile_is_path_valid(pname))
        return FALSE;
    const char* slash = strchr(pname, '/');
    if (slash != nullptr) {
        Sys_trace(0, "Tr [fle-iv1] %u %u\n", (unsigned)strlen(pname), (unsigned)(slash - pname));
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Sysfile_stat(const char* ppath, SYSFILE_STAT_INFO* pstat_info_out) {
    SYS_ASSERT(ppath != NULL);
    SYS_ASSERT(pstat_info_out != NULL);
    memset(pstat_info_out, 0, sizeof(*pstat_info_out));
    struct stat st;
    int rc = stat(ppath, &st);
    if (rc != 0) {
        int err = errno;
        if (stat_says_missing(err))
            return TRUE; // cannot exist: not a failure
        Sys_trace(0, "Tr [fle-st0] %d %d\n", rc, err);
        return FALSE;
    }
    pstat_info_out->exists = TRUE;
    pstat_info_out->is_dir = S_ISDIR(st.st_mode) ? TRUE : FALSE;
    pstat_info_out->size = (ULONGLONG)st.st_size;
    return TRUE;
}

BOOLEAN Sysfile_exists(const char* ppath, BOOLEAN* pexists_out) {
    SYS_ASSERT(pexists_out != NULL);
    SYSFILE_STAT_INFO si;
    if (!Sysfile_stat(ppath, &si)) {
        Sys_trace(0, "Tr [fle-e0]\n");
        return FALSE;
    }
    *pexists_out = si.exists;
    return TRUE;
}

BOOLEAN Sysfile_get_len(const char* pfile_path, ULONGLONG* plen_out) {
    SYS_ASSERT(plen_out != NULL);
    SYS_ASSERT(pfile_path != NULL);
    SYSFILE_STAT_INFO si;
    if (!Sysfile_stat(pfile_path, &si)) {
        Sys_trace(0, "Tr [fle-gl0]\n");
        return FALSE;
    }
    *plen_out = si.size;
    return TRUE;
}

// --- Directories -----------------------------------------------------------------------------------

BOOLEAN Sysfile_get_dir(char* pdir_path_buf_out, size_t dir_path_buf_len, BOOLEAN* ptoo_long_out) {
    SYS_ASSERT(pdir_path_buf_out != NULL);
    SYS_ASSERT(dir_path_buf_len > 0);
    SYS_ASSERT(ptoo_long_out == NULL || *ptoo_long_out == FALSE);
    if (getcwd(pdir_path_buf_out, dir_path_buf_len) == nullptr) {
        int err = errno;
        if (err == ERANGE) {
            if (ptoo_long_out != nullptr)
                *ptoo_long_out = TRUE;
            else
                Sys_trace(0, "Tr [fle-gd0] %d %d\n", -1, err);
            return FALSE;
        }
        Sys_trace(0, "Tr [fle-gd1] %d %d\n", -1, err);
        return FALSE;
    }
    if (strnlen(pdir_path_buf_out, dir_path_buf_len) >= dir_path_buf_len) {
        Sys_trace(0, "Tr [fle-gd2] %u\n", (unsigned)dir_path_buf_len);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Sysfile_change_dir(const char* pdir_path, BOOLEAN* pdoes_not_exist_out) {
    SYS_ASSERT(pdir_path != NULL);
    SYS_ASSERT(pdoes_not_exist_out == NULL || *pdoes_not_exist_out == FALSE);
    int rc = chdir(pdir_path);
    if (rc == 0)
        return TRUE;
    int err = errno;
    if (err == ENOENT) {
        if (pdoes_not_exist_out != nullptr)
            *pdoes_not_exist_out = TRUE;
        else
            Sys_trace(0, "Tr [fle-cd0] %d %d\n", rc, err);
        return FALSE;
    }
    Sys_trace(0, "Tr [fle-cd1] %d %d\n", rc, err);
    return FALSE;
}

BOOLEAN Sysfile_make_dir(const char* pdir_path, BOOLEAN* palready_exists_out) {
    SYS_ASSERT(pdir_path != NULL);
    SYS_ASSERT(palready_exists_out == NULL || *palready_exists_out == FALSE);
    int rc = mkdir(pdir_path, 0755);
    if (rc == 0)
        return TRUE;
    int err = errno;
    if (err == EEXIST) {
        // Only an existing directory is a success; a file of that name is not one.
        struct stat st;
        if (stat(pdir_path, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (palready_exists_out != nullptr)
                *palready_exists_out = TRUE;
            return TRUE;
        }
    }
    Sys_trace(0, "Tr [fle-md0] %d %d '%s'\n", rc, err, pdir_path);
    return FALSE;
}

BOOLEAN Sysfile_remove_dir(const char* pdir_path) {
    SYS_ASSERT(pdir_path != NULL);
    int rc = rmdir(pdir_path);
    if (rc == 0)
        return TRUE;
    Sys_trace(0, "Tr [fle-rd0] %d %d '%s'\n", rc, errno, pdir_path);
    return FALSE;
}

BOOLEAN Sysfile_list_files_in_dir(const char* pdir_path, const char* pprefix, ULONG* pnum_file_names_out,
                                  SYSFILE_NAME** pppfile_names_out) {
    SYS_ASSERT(pdir_path != NULL);
    SYS_ASSERT(pnum_file_names_out != NULL);
    SYS_ASSERT(pppfile_names_out != NULL);
    *pnum_file_names_out = 0;
    *pppfile_names_out = nullptr;

    size_t dir_len = strnlen(pdir_path, SYSFILE_MAX_PATH_LEN);
    if (dir_len > kMaxLen) {
        Sys_trace(0, "Tr [fle-lfid0] %u\n", (unsigned)dir_len);
        return FALSE;
    }
    size_t prefix_len = 0;
    if (pprefix != nullptr) {
        prefix_len = strnlen(pprefix, SYSFILE_MAX_PATH_LEN);
        if (prefix_len > kMaxLen) {
            Sys_trace(0, "Tr [fle-lfid1] %u\n", (unsigned)prefix_len);
            return FALSE;
        }
    }
    DIR* dir = opendir(pdir_path);
    if (dir == nullptr) {
        Sys_trace(0, "Tr [fle-lfid2] %d\n", errno);
        return FALSE;
    }
    ULONG cap = kFirstListingSlots;
    SYSFILE_NAME* names = (SYSFILE_NAME*)Sys_malloc(sizeof(SYSFILE_NAME) * cap, SYSFILE_ORIGIN_LIST);
    if (names == nullptr) {
        Sys_trace(0, "Tr [fle-lfid4]\n");
        closedir(dir);
        return FALSE;
    }
    ULONG count = 0;
    bool ok = true;
    std::string base(pdir_path, dir_len);
    if (base.empty() || base.back() != '/')
        base += '/';
    for (;;) {
        errno = 0;
        struct dirent* de = readdir(dir);
        if (de == nullptr) {
            if (errno != 0) {
                Sys_trace(0, "Tr [fle-lfid9]\n");
                ok = false;
            }
            break;
        }
        if (pprefix != nullptr && strncmp(de->d_name, pprefix, prefix_len) != 0)
            continue;
        std::string entry = base + de->d_name;
        struct stat st;
        int rc = stat(entry.c_str(), &st);
        if (rc != 0) {
            Sys_trace(0, "Tr [fle-lfid5] %d %d\n", rc, errno);
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        size_t name_len = strlen(de->d_name);
        if (name_len > kMaxLen) {
            Sys_trace(0, "Tr [fle-lfid10] %u\n", (unsigned)name_len);
            ok = false;
            break;
        }
        SYS_ASSERT_TEXT(count < kMaxListing, "FALSE");
        if (count == cap) {
            ULONG grown_cap = cap > kMaxListing / 2 ? kMaxListing : cap * 2;
            SYSFILE_NAME* grown =
                (SYSFILE_NAME*)Sys_realloc(names, sizeof(SYSFILE_NAME) * grown_cap, SYSFILE_ORIGIN_LIST_GROW);
            if (grown == nullptr) {
                Sys_trace(0, "Tr [fle-id0]\n");
                Sys_trace(0, "Tr [fle-lfid6]\n");
                ok = false;
                break;
            }
            names = grown;
            cap = grown_cap;
        }
        memcpy(names[count], de->d_name, name_len + 1);
        count++;
    }
    int rc = closedir(dir);
    if (rc != 0 && ok) {
        Sys_trace(0, "Tr [fle-lfid11] %d %d\n", rc, errno);
        ok = false;
    }
    if (!ok || count == 0) {
        Sys_free(names);
        return ok ? TRUE : FALSE;
    }
    *pnum_file_names_out = count;
    *pppfile_names_out = names;
    return TRUE;
}

// --- Files by path ---------------------------------------------------------------------------------

BOOLEAN Sysfile_remove_file(const char* pfile_path) {
    return unlink(pfile_path) == 0 ? TRUE : FALSE;
}

BOOLEAN Sysfile_delete_file(const char* pfile_path, BOOLEAN* perror_out) {
    SYS_ASSERT(pfile_path != NULL);
    int rc = unlink(pfile_path);
    if (rc == 0)
        return TRUE;
    int err = errno;
    if (perror_out != nullptr) {
        if (err == ENOENT || err == EPERM) {
            *perror_out = FALSE;
        } else {
            *perror_out = TRUE;
            Sys_trace(0, "Tr [fle-df0] %d %d\n", rc, err);
        }
    } else {
        Sys_trace(0, "Tr [fle-df1] %d %d\n", rc, err);
    }
    return FALSE;
}

// --- Open-file records -----------------------------------------------------------------------------

void Sysfile_clear_state(SYSFILE_STATE* pfs) {
    SYS_ASSERT(pfs != NULL);
    memset(pfs, 0, sizeof(*pfs));
    pfs->access_behavior = SYSFILE_READ;
    pfs->existence_behavior = SYSFILE_MUST_NOT_EXIST;
    pfs->fd = SYSFILE_INVALID_FILE_DESC;
}

BOOLEAN Sysfile_init_state(SYSFILE_STATE* pfs, const char* pfile_path, BOOLEAN is_binary) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfile_path != NULL);
    Sysfile_clear_state(pfs);
    size_t len = strnlen(pfile_path, SYSFILE_MAX_PATH_LEN);
    if (len > kMaxLen) {
        Sys_trace(0, "Tr [fle-is0] %u\n", (unsigned)len);
        Sysfile_clear_state(pfs);
        return FALSE;
    }
    memcpy(pfs->file_path, pfile_path, len + 1);
    pfs->is_binary = is_binary;
    return TRUE;
}

BOOLEAN Sysfile_is_init(const SYSFILE_STATE* pfs) {
    SYS_ASSERT(pfs != NULL);
    return pfs->file_path[0] != '\0' ? TRUE : FALSE;
}

namespace {

// Opens pfs from dir_fd and name (AT_FDCWD and the record's path for Sysfile_open).
BOOLEAN open_state(SYSFILE_STATE* pfs, int dir_fd, const char* pname, int extra_flags,
                   SYSFILE_ACCESS_BEHAVIOR access_behavior, SYSFILE_EXISTENCE_BEHAVIOR existence_behavior,
                   BOOLEAN* pexists_out) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->file_path[0] != '\0');
    SYS_ASSERT(pfs->fd == SYSFILE_INVALID_FILE_DESC);
    int flags;
    switch (access_behavior) {
    case SYSFILE_READ:
        flags = O_RDONLY;
        break;
    case SYSFILE_WRITE_APPEND:
        flags = O_WRONLY | O_APPEND;
        break;
    case SYSFILE_WRITE_OVERWRITE:
        // The new content replaces the old one whole: a shorter content must not leave the old tail behind.
        flags = O_WRONLY | O_TRUNC;
        break;
    default:
        SYS_ASSERT_TEXT(FALSE, "access_behavior");
        return FALSE;
    }
    switch (existence_behavior) {
    case SYSFILE_MUST_EXIST:
        break;
    case SYSFILE_MUST_NOT_EXIST:
        flags |= O_CREAT | O_EXCL;
        break;
    case SYSFILE_CREATE_IF_NOT_EXIST:
        flags |= O_CREAT;
        break;
    default:
        SYS_ASSERT_TEXT(FALSE, "existence_behavior");
        return FALSE;
    }
    flags |= pfs->init_flags | extra_flags;
    int fd;
    do {
        fd = openat(dir_fd, pname, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        if (existence_behavior == SYSFILE_MUST_EXIST && err == ENOENT) {
            if (pexists_out != nullptr)
                *pexists_out = FALSE;
            return FALSE;
        }
        if (existence_behavior == SYSFILE_MUST_NOT_EXIST && err == EEXIST) {
            if (pexists_out != nullptr)
                *pexists_out = TRUE;
            return FALSE;
        }
        Sys_trace(0, "Tr [fle-o0] %d\n", err);
        return FALSE;
    }
    if (Sys_set_flags_on_desc(fd) != 1)
        Sys_trace(0, "Tr [fle-o1]\n");
    pfs->access_behavior = access_behavior;
    pfs->existence_behavior = existence_behavior;
    pfs->open_flags = flags;
    pfs->fd = fd;
    return TRUE;
}

} // namespace

BOOLEAN Sysfile_open(SYSFILE_STATE* pfs, SYSFILE_ACCESS_BEHAVIOR access_behavior,
                     SYSFILE_EXISTENCE_BEHAVIOR existence_behavior, BOOLEAN* pexists_out) {
    return open_state(pfs, AT_FDCWD, pfs->file_path, 0, access_behavior, existence_behavior, pexists_out);
}

BOOLEAN Sysfile_open_at(SYSFILE_STATE* pfs, int dir_fd, const char* pname,
                        SYSFILE_ACCESS_BEHAVIOR access_behavior,
                        SYSFILE_EXISTENCE_BEHAVIOR existence_behavior, BOOLEAN* pexists_out) {
    SYS_ASSERT(pname != NULL && pname[0] != '\0' && strchr(pname, '/') == NULL);
    // The name is one entry of the directory: a symbolic link there is not followed.
    return open_state(pfs, dir_fd, pname, O_NOFOLLOW, access_behavior, existence_behavior, pexists_out);
}

BOOLEAN Sysfile_is_open(const SYSFILE_STATE* pfs) {
    SYS_ASSERT(pfs != NULL);
    return pfs->fd != SYSFILE_INVALID_FILE_DESC ? TRUE : FALSE;
}

BOOLEAN Sysfile_close(SYSFILE_STATE* pfs) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->file_path[0] != '\0');
    SYS_ASSERT(pfs->fd != SYSFILE_INVALID_FILE_DESC);
    if (pfs->access_behavior != SYSFILE_READ) {
        int rc = fsync(pfs->fd);
        if (rc != 0) {
            Sys_trace(0, "Tr [fle-c0] %d %d\n", rc, errno);
            return FALSE; // still open: the caller may retry or delete
        }
    }
    int rc = close(pfs->fd);
    int err = errno;
    // The descriptor is gone after close whatever it reports; the record must not keep it.
    pfs->access_behavior = SYSFILE_READ;
    pfs->existence_behavior = SYSFILE_MUST_NOT_EXIST;
    pfs->open_flags = 0;
    pfs->fd = SYSFILE_INVALID_FILE_DESC;
    if (rc != 0) {
        Sys_trace(0, "Tr [fle-c1] %d %d\n", rc, err);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Sysfile_delete(SYSFILE_STATE* pfs) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->file_path[0] != '\0');
    if (pfs->fd != SYSFILE_INVALID_FILE_DESC && !Sysfile_close(pfs)) {
        Sys_trace(0, "Tr [fle-d0]\n");
        if (pfs->fd != SYSFILE_INVALID_FILE_DESC) { // a failed flush left it open
            close(pfs->fd);
            pfs->access_behavior = SYSFILE_READ;
            pfs->existence_behavior = SYSFILE_MUST_NOT_EXIST;
            pfs->open_flags = 0;
            pfs->fd = SYSFILE_INVALID_FILE_DESC;
        }
    }
    if (unlink(pfs->file_path) != 0) {
        Sys_trace(0, "Tr [fle-d1] %u\n", (unsigned)errno);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Sysfile_write(SYSFILE_STATE* pfs, const void* pdata, size_t data_len) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->fd != SYSFILE_INVALID_FILE_DESC);
    SYS_ASSERT(pfs->access_behavior != SYSFILE_READ);
    SYS_ASSERT_TEXT((data_len != 0 && pdata != NULL) || (data_len == 0 && pdata == NULL),
                    "data_len != 0 && pdata != NULL || data_len == 0 && pdata == NULL");
    if (data_len == 0)
        return TRUE;
    // Callers take TRUE as a complete write: a short write (a signal, a nearly full disk) goes on with the
    // rest, and only an error fails.
    const char* p = (const char*)pdata;
    size_t left = data_len;
    while (left > 0) {
        ssize_t n = write(pfs->fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Sys_trace(0, "Tr [fle-w0] %d %d\n", (int)n, errno);
            return FALSE;
        }
        if (n == 0) {
            Sys_trace(0, "Tr [fle-w0] %d %d\n", 0, ENOSPC);
            return FALSE;
        }
        p += n;
        left -= (size_t)n;
        pfs->offset += (ULONGLONG)n;
    }
    return TRUE;
}

BOOLEAN Sysfile_read(SYSFILE_STATE* pfs, void* pdata_buf_out, size_t data_len, size_t* pdata_read_len_out) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->fd != SYSFILE_INVALID_FILE_DESC);
    SYS_ASSERT(pfs->access_behavior == SYSFILE_READ);
    SYS_ASSERT(pdata_read_len_out != NULL);
    SYS_ASSERT_TEXT((data_len != 0 && pdata_buf_out != NULL) || (data_len == 0 && pdata_buf_out == NULL),
                    "data_len != 0 && pdata_buf_out != NULL || data_len == 0 && pdata_buf_out == NULL");
    *pdata_read_len_out = 0;
    if (data_len == 0)
        return TRUE;
    ssize_t n;
    do {
        n = read(pfs->fd, pdata_buf_out, data_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Sys_trace(0, "Tr [fle-r0] %d %d\n", (int)n, errno);
        return FALSE;
    }
    if ((size_t)n > data_len) {
        Sys_trace(0, "Tr [fle-r1] %d %d\n", (int)n, (int)data_len);
        return FALSE;
    }
    pfs->offset += (ULONGLONG)n;
    *pdata_read_len_out = (size_t)n;
    return TRUE;
}

BOOLEAN Sysfile_seek(SYSFILE_STATE* pfs, ULONG distance) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->fd != SYSFILE_INVALID_FILE_DESC);
    off_t pos = lseek(pfs->fd, (off_t)distance, SEEK_CUR);
    if (pos < 0) {
        Sys_trace(0, "Tr [fle-se0] %lld %d\n", (long long)pos, errno);
        return FALSE;
    }
    ULONGLONG expect = pfs->offset + distance;
    if ((ULONGLONG)pos != expect) {
        Sys_trace(0, "Tr [fle-se1] %lld %llu, %d\n", (long long)pos, (unsigned long long)expect, errno);
        return FALSE;
    }
    pfs->offset = expect;
    return TRUE;
}

BOOLEAN Sysfile_bytes_left(SYSFILE_STATE* pfs, ULONGLONG* pleft_out) {
    SYS_ASSERT(pfs != NULL);
    SYS_ASSERT(pfs->fd != SYSFILE_INVALID_FILE_DESC);
    SYS_ASSERT(pleft_out != NULL);
    struct stat st;
    if (fstat(pfs->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return FALSE;
    off_t pos = lseek(pfs->fd, 0, SEEK_CUR);
    if (pos < 0)
        return FALSE;
    *pleft_out = (ULONGLONG)st.st_size > (ULONGLONG)pos ? (ULONGLONG)st.st_size - (ULONGLONG)pos : 0;
    return TRUE;
}
