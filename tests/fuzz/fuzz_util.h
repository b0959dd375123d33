// Helpers shared by the fuzz targets: the runtime started once with its traces silenced (a fuzzer feeds
// millions of bad inputs, each of which is traced), and the input handed over as a file when the code
// under test reads files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/sys_util.h"

namespace vesk_fuzz {

inline void start_runtime() {
    static const bool done = [] {
        Sys_util_init();
        sys_trace_level = -1;
        return true;
    }();
    (void)done;
}

// The input as a file in memory, open for the life of the object; path() names it.
class MemFile {
public:
    MemFile(const uint8_t* data, size_t size) {
        fd_ = memfd_create("vesk-fuzz", MFD_CLOEXEC);
        if (fd_ < 0)
            return;
        size_t off = 0;
        while (off < size) {
            ssize_t n = ::write(fd_, data + off, size - off);
            if (n <= 0)
                break;
            off += size_t(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    const char* path() const { return path_.c_str(); }
    // The input as a stdio stream from its first byte (closed by the caller with fclose).
    FILE* stream() const {
        int fd = dup(fd_);
        if (fd < 0)
            return nullptr;
        lseek(fd, 0, SEEK_SET); // the copy shares the file position, which the writing left at the end
        FILE* pf = fdopen(fd, "r");
        if (pf == nullptr)
            close(fd);
        return pf;
    }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace vesk_fuzz
