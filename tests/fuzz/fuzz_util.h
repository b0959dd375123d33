// Helpers shared by the fuzz targets: the runtime started once with its traces silenced (a fuzzer feeds
// millions of bad inputs, each of which is traced), and the input handed over as a file when the code
// under test reads files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/sys_util.h"

namespace vesk_fuzz {

// A port for a listener of the target, free for TCP and UDP now and below the range the kernel hands out to
// outgoing connections (so that a busy fuzzer beside it cannot take it meanwhile); 0 when none is found.
// Calls with different `skip` values look at different ports first.
inline unsigned listen_port(unsigned skip = 0) {
    for (unsigned k = skip * 97; k < skip * 97 + 12000; ++k) {
        const unsigned port = 20000 + (static_cast<unsigned>(getpid()) * 7 + k) % 12000;
        int t = socket(AF_INET, SOCK_STREAM, 0);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(t);
        close(u);
        if (ok)
            return port;
    }
    return 0;
}

// A TCP connection from local address `from` to `to`:`port` (addresses in host order); -1 when it fails.
inline int connect_from(uint32_t from, uint32_t to, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(to);
    b.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
