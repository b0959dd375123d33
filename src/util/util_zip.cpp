// Zip archives over zlib's minizip reader and writer.
//
// A handle is either a reader or a writer. The reader indexes the central directory once at open (names
// with "/" separators, positions and statistics of every entry), so lookups by index and by
// case-insensitive name need no further directory scans. The writer starts an entry lazily, at its first
// data or at its close, so that attributes and time taken from a file (zip_entry_fwrite) still reach the
// entry's headers. Every write goes through counting I/O hooks that keep the archive's size, which the
// limits of the 32-bit format are checked against.
//
// Unpacking (zip_extract) keeps everything under the target directory: absolute names, names with a
// ".." component, symbolic links whose targets lead elsewhere and writes through such links are
// refused, and modes are limited to 0755.
#include "util/util_zip.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kMaxEntries = 0xFFFF;
constexpr unsigned long long kMaxArchiveBytes = 0xFFFFFFFFull;
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kCentralRecordBytes = 46;
constexpr size_t kMaxPath = 32767;
constexpr size_t kFileChunk = 65536;
constexpr unsigned kDosDirectoryAttr = 0x10;
constexpr unsigned long kMadeByUnix = (3u << 8) | 20u; // external attributes carry Unix modes
constexpr mode_t kModeLimit = 0755;

enum class Mode { read, write };

struct EntryRecord {
    std::string name; // "/" separators
    unz64_file_pos pos;
    unz_file_info64 info;
};

// Counting I/O: minizip's own stdio functions, with every write raising the archive size.
struct CountingIo {
    zlib_filefunc64_def base;
    unsigned long long high;
};

voidpf ZCALLBACK io_open(voidpf opaque, const void* filename, int mode) {
    auto* io = static_cast<CountingIo*>(opaque);
    return io->base.zopen64_file(io->base.opaque, filename, mode);
}
uLong ZCALLBACK io_read(voidpf opaque, voidpf stream, void* buf, uLong size) {
    auto* io = static_cast<CountingIo*>(opaque);
    return io->base.zread_file(io->base.opaque, stream, buf, size);
}
uLong ZCALLBACK io_write(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    auto* io = static_cast<CountingIo*>(opaque);
    uLong n = io->base.zwrite_file(io->base.opaque, stream, buf, size);
    ZPOS64_T pos = io->base.ztell64_file(io->base.opaque, stream);
    if (pos != static_cast<ZPOS64_T>(-1) && pos > io->high)
        io->high = pos;
    return n;
}
ZPOS64_T ZCALLBACK io_tell(voidpf opaque, voidpf stream) {
    auto* io = static_cast<CountingIo*>(opaque);
    return io->base.ztell64_file(io->base.opaque, stream);
}
long ZCALLBACK io_seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto* io = static_cast<CountingIo*>(opaque);
    return io->base.zseek64_file(io->base.opaque, stream, offset, origin);
}
int ZCALLBACK io_close(voidpf opaque, voidpf stream) {
    auto* io = static_cast<CountingIo*>(opaque);
    return io->base.zclose_file(io->base.opaque, stream);
}
int ZCALLBACK io_error(voidpf opaque, voidpf stream) {
    auto* io = static_cast<CountingIo*>(opaque);
    return io->base.zerror_file(io->base.opaque, stream);
}

std::string slashes(const char* s, size_t n) {
    std::string out(s, n);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

mode_t limited_mode(unsigned long external_attr) {
    return static_cast<mode_t>((external_attr >> 16) & 07777) & kModeLimit;
}

} // namespace

struct zip_t {
    Mode mode = Mode::read;
    int level = ZIP_DEFAULT_COMPRESSION_LEVEL;
    unzFile reader = nullptr;
    zipFile writer = nullptr;
    std::unique_ptr<CountingIo> io;
    std::vector<EntryRecord> entries; // reader only
    unsigned long long total_entries = 0;
    unsigned long long archive_size = 0;

    // current entry
    long long index = 0;
    bool has_name = false;
    std::string name;
    unz_file_info64 info{};      // reader: statistics of the current entry
    bool started = false;        // writer: the entry's headers are out
    bool write_failed = false;   // writer: a piece of data did not go out
    unsigned long long size = 0; // uncompressed size
    unsigned long crc = 0;       // CRC-32
    unsigned long external_attr = 0;
    time_t mtime = 0;
};

namespace {

void clear_entry(zip_t* z) {
    z->has_name = false;
    z->name.clear();
    z->mtime = 0;
    z->started = false;
    z->write_failed = false;
}

bool index_central_directory(zip_t* z) {
    unz_global_info64 gi{};
    if (unzGetGlobalInfo64(z->reader, &gi) != UNZ_OK)
        return false;
    z->entries.reserve(static_cast<size_t>(std::min<ZPOS64_T>(gi.number_entry, 1u << 20)));
    int rc = unzGoToFirstFile(z->reader);
    std::vector<char> namebuf(65536 + 1);
    while (rc == UNZ_OK) {
        EntryRecord e{};
        if (unzGetCurrentFileInfo64(z->reader, &e.info, namebuf.data(), namebuf.size() - 1, nullptr, 0,
                                    nullptr, 0) != UNZ_OK)
            return false;
        size_t len = std::min<size_t>(e.info.size_filename, namebuf.size() - 1);
        namebuf[len] = '\0';
        e.name = slashes(namebuf.data(), strnlen(namebuf.data(), len));
        if (unzGetFilePos64(z->reader, &e.pos) != UNZ_OK)
            return false;
        z->entries.push_back(std::move(e));
        rc = unzGoToNextFile(z->reader);
    }
    // With exactly 0xFFFF entries (a count that may have wrapped) the reader walks on past the last one
    // and reports damage instead of the end of the list.
    if (rc != UNZ_END_OF_LIST_OF_FILE && !(gi.number_entry == 0xFFFF && z->entries.size() >= 0xFFFF))
        return false;
    z->total_entries = z->entries.size();
    return true;
}

void set_current(zip_t* z, size_t i) {
    const EntryRecord& e = z->entries[i];
    z->index = static_cast<long long>(i);
    z->name = e.name;
    z->has_name = true;
    z->info = e.info;
    z->size = e.info.uncompressed_size;
    z->crc = e.info.crc;
    z->external_attr = e.info.external_fa;
}

bool entry_is_dir(const EntryRecord& e) {
    return (!e.name.empty() && e.name.back() == '/') || (e.info.external_fa & kDosDirectoryAttr) != 0;
}

bool reading_current(zip_t* z) {
    return z != nullptr && z->mode == Mode::read && z->index >= 0 &&
           static_cast<size_t>(z->index) < z->entries.size();
}

// Streams the current entry through fn(data, n) -> bool. Checks the CRC at the end.
template <class Fn> bool stream_entry(zip_t* z, Fn&& fn) {
    const EntryRecord& e = z->entries[static_cast<size_t>(z->index)];
    if (unzGoToFilePos64(z->reader, &e.pos) != UNZ_OK)
        return false;
    if (unzOpenCurrentFile(z->reader) != UNZ_OK)
        return false;
    std::vector<char> buf(kFileChunk);
    bool ok = true;
    for (;;) {
        int n = unzReadCurrentFile(z->reader, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!fn(buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    int crc_rc = unzCloseCurrentFile(z->reader);
    return ok && crc_rc == UNZ_OK;
}

// Extracts the current entry into memory of exactly its declared size.
bool extract_to_mem(zip_t* z, char* out, size_t cap, size_t* got) {
    size_t pos = 0;
    bool ok = stream_entry(z, [&](const char* d, size_t n) {
        if (n > cap - pos)
            return false;
        memcpy(out + pos, d, n);
        pos += n;
        return true;
    });
    if (got != nullptr)
        *got = pos;
    return ok;
}

bool extract_to_file(zip_t* z, const char* path) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = stream_entry(z, [&](const char* d, size_t n) { return fwrite(d, 1, n, f) == n; });
    if (fclose(f) != 0)
        ok = false;
    return ok;
}

void fill_zip_time(time_t t, zip_fileinfo* zi) {
    struct tm lt {};
    localtime_r(&t, &lt);
    if (lt.tm_year < 80) { // the DOS date starts in 1980
        lt.tm_year = 80;
        lt.tm_mon = 0;
        lt.tm_mday = 1;
        lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    }
    zi->tmz_date.tm_sec = static_cast<uInt>(lt.tm_sec);
    zi->tmz_date.tm_min = static_cast<uInt>(lt.tm_min);
    zi->tmz_date.tm_hour = static_cast<uInt>(lt.tm_hour);
    zi->tmz_date.tm_mday = static_cast<uInt>(lt.tm_mday);
    zi->tmz_date.tm_mon = static_cast<uInt>(lt.tm_mon);
    zi->tmz_date.tm_year = static_cast<uInt>(lt.tm_year + 1900);
    zi->dosDate = 0;
}

// Puts the pending entry's headers out (first data or close).
bool start_entry(zip_t* z) {
    if (z->started)
        return true;
    zip_fileinfo zi{};
    fill_zip_time(z->mtime, &zi);
    zi.external_fa = z->external_attr;
    int deflate_level = z->level & 0xF;
    int method = deflate_level == 0 ? 0 : Z_DEFLATED;
    int zlevel = deflate_level > 9 ? 9 : deflate_level;
    int rc =
        zipOpenNewFileInZip4_64(z->writer, z->name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method,
                                zlevel, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, 0);
    if (rc != ZIP_OK)
        return false;
    z->started = true;
    return true;
}

} // namespace

extern "C" {

struct zip_t* zip_open(const char* zipname, int level, char mode) {
    if (zipname == nullptr || zipname[0] == '\0')
        return nullptr;
    if (level < 0)
        level = ZIP_DEFAULT_COMPRESSION_LEVEL;
    if ((level & 0xF) > 10)
        return nullptr;
    auto z = std::make_unique<zip_t>();
    z->level = level;
    z->io = std::make_unique<CountingIo>();
    fill_fopen64_filefunc(&z->io->base);
    z->io->high = 0;
    zlib_filefunc64_def hooks{io_open, io_read, io_write, io_tell, io_seek, io_close, io_error, z->io.get()};
    switch (mode) {
    case 'r':
        z->mode = Mode::read;
        z->reader = unzOpen2_64(zipname, &hooks);
        if (z->reader == nullptr)
            return nullptr;
        if (!index_central_directory(z.get())) {
            unzClose(z->reader);
            return nullptr;
        }
        break;
    case 'w':
        z->mode = Mode::write;
        z->writer = zipOpen2_64(zipname, APPEND_STATUS_CREATE, nullptr, &hooks);
        if (z->writer == nullptr)
            return nullptr;
        break;
    case 'a': {
        // The archive must read as one first; its entry count and size are where appending starts.
        unzFile r = unzOpen2_64(zipname, &hooks);
        if (r == nullptr)
            return nullptr;
        unz_global_info64 gi{};
        bool ok = unzGetGlobalInfo64(r, &gi) == UNZ_OK;
        unzClose(r);
        if (!ok)
            return nullptr;
        struct stat st {};
        if (stat(zipname, &st) != 0)
            return nullptr;
        z->mode = Mode::write;
        z->writer = zipOpen2_64(zipname, APPEND_STATUS_ADDINZIP, nullptr, &hooks);
        if (z->writer == nullptr)
            return nullptr;
        z->total_entries = gi.number_entry;
        z->archive_size = static_cast<unsigned long long>(st.st_size);
        break;
    }
    default:
        return nullptr;
    }
    return z.release();
}

void zip_close(struct zip_t* zip) {
    if (zip == nullptr)
        return;
    if (zip->writer != nullptr) {
        if (zip->has_name && zip->started)
            zipCloseFileInZip(zip->writer);
        zipClose(zip->writer, nullptr);
    }
    if (zip->reader != nullptr)
        unzClose(zip->reader);
    delete zip;
}

int zip_entry_open(struct zip_t* zip, const char* entryname) {
    if (zip == nullptr || entryname == nullptr || entryname[0] == '\0')
        return -1;
    std::string name = slashes(entryname, strlen(entryname));
    if (zip->mode == Mode::read) {
        for (size_t i = 0; i < zip->entries.size(); ++i) {
            if (strcasecmp(zip->entries[i].name.c_str(), name.c_str()) == 0) {
                set_current(zip, i);
                zip->name = std::move(name); // the name as the caller gave it
                return 0;
            }
        }
        clear_entry(zip);
        zip->index = -1;
        return -1;
    }
    if (zip->has_name || (zip->level & ZIP_FLAG_COMPRESSED_DATA) != 0)
        return -1;
    if (zip->total_entries >= kMaxEntries || name.size() > 0xFFFF)
        return -1;
    unsigned long long size_now = std::max(zip->archive_size, zip->io->high);
    if (size_now + kLocalHeaderBytes + kCentralRecordBytes + name.size() > kMaxArchiveBytes)
        return -1;
    clear_entry(zip);
    zip->name = std::move(name);
    zip->has_name = true;
    zip->index = static_cast<long long>(zip->total_entries);
    zip->size = 0;
    zip->crc = 0;
    zip->external_attr = 0;
    zip->mtime = time(nullptr);
    return 0;
}

int zip_entry_openbyindex(struct zip_t* zip, int index) {
    if (zip == nullptr || zip->mode != Mode::read || index < 0 ||
        static_cast<size_t>(index) >= zip->entries.size())
        return -1;
    set_current(zip, static_cast<size_t>(index));
    return 0;
}

int zip_entry_close(struct zip_t* zip) {
    if (zip == nullptr)
        return -1;
    int result = 0;
    if (zip->mode == Mode::write && zip->has_name) {
        if (!start_entry(zip) || zip->write_failed) {
            result = -1;
        }
        if (zip->started) {
            if (zipCloseFileInZip(zip->writer) != ZIP_OK)
                result = -1;
            else if (result == 0) {
                ++zip->total_entries;
                zip->archive_size = std::max(zip->archive_size, zip->io->high);
                if (zip->archive_size > kMaxArchiveBytes)
                    result = -1;
            }
        }
    }
    clear_entry(zip);
    return result;
}

const char* zip_entry_name(struct zip_t* zip) {
    if (zip == nullptr || !zip->has_name)
        return nullptr;
    return zip->name.c_str();
}

int zip_entry_index(struct zip_t* zip) {
    if (zip == nullptr)
        return -1;
    return static_cast<int>(zip->index);
}

int zip_entry_isdir(struct zip_t* zip) {
    if (zip == nullptr || zip->index < 0)
        return -1;
    if (zip->mode != Mode::read || static_cast<size_t>(zip->index) >= zip->entries.size())
        return 0;
    return entry_is_dir(zip->entries[static_cast<size_t>(zip->index)]) ? 1 : 0;
}

unsigned long long zip_entry_size(struct zip_t* zip) {
    return zip == nullptr ? 0 : zip->size;
}

unsigned int zip_entry_crc32(struct zip_t* zip) {
    return zip == nullptr ? 0 : static_cast<unsigned int>(zip->crc);
}

int zip_entry_write(struct zip_t* zip, const void* buf, size_t bufsize) {
    if (zip == nullptr)
        return -1;
    if (buf == nullptr || bufsize == 0)
        return 0;
    if (zip->mode != Mode::write || !zip->has_name)
        return -1;
    if (zip->size + bufsize > kMaxArchiveBytes) {
        zip->write_failed = true;
        return -1;
    }
    if (!start_entry(zip))
        return -1;
    const char* p = static_cast<const char*>(buf);
    size_t left = bufsize;
    while (left > 0) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
        if (zipWriteInFileInZip(zip->writer, p, n) != ZIP_OK) {
            zip->write_failed = true;
            return -1;
        }
        zip->crc = crc32(zip->crc, reinterpret_cast<const Bytef*>(p), n);
        p += n;
        left -= n;
    }
    zip->size += bufsize;
    return 0;
}

int zip_entry_fwrite(struct zip_t* zip, const char* filename) {
    if (zip == nullptr || filename == nullptr || zip->mode != Mode::write || !zip->has_name)
        return -1;
    struct stat st {};
    if (stat(filename, &st) != 0)
        return -1;
    zip->external_attr = (static_cast<unsigned long>(st.st_mode) << 16) | ((st.st_mode & S_IWUSR) ? 0u : 1u);
    zip->mtime = st.st_mtime;
    FILE* f = fopen(filename, "rb");
    if (f == nullptr)
        return -1;
    std::vector<char> buf(kFileChunk);
    int result = 0;
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), f);
        if (n > 0 && zip_entry_write(zip, buf.data(), n) != 0) {
            result = -1;
            break;
        }
        if (n < buf.size()) {
            if (ferror(f))
                result = -1;
            break;
        }
    }
    fclose(f);
    return result;
}

ssize_t zip_entry_read(struct zip_t* zip, void** buf, size_t* bufsize) {
    if (!reading_current(zip) || buf == nullptr)
        return -1;
    if (entry_is_dir(zip->entries[static_cast<size_t>(zip->index)]))
        return -1;
    unsigned long long declared = zip->entries[static_cast<size_t>(zip->index)].info.uncompressed_size;
    if (declared > static_cast<unsigned long long>(SSIZE_MAX)) {
        *buf = nullptr;
        return 0;
    }
    char* mem = static_cast<char*>(malloc(declared == 0 ? 1 : static_cast<size_t>(declared)));
    size_t got = 0;
    if (mem == nullptr || !extract_to_mem(zip, mem, static_cast<size_t>(declared), &got) || got != declared) {
        free(mem);
        *buf = nullptr;
        return 0;
    }
    *buf = mem;
    if (bufsize != nullptr)
        *bufsize = got;
    return static_cast<ssize_t>(got);
}

ssize_t zip_entry_noallocread(struct zip_t* zip, void* buf, size_t bufsize) {
    if (!reading_current(zip) || (buf == nullptr && bufsize != 0))
        return -1;
    unsigned long long declared = zip->entries[static_cast<size_t>(zip->index)].info.uncompressed_size;
    if (declared > bufsize)
        return -1;
    size_t got = 0;
    if (!extract_to_mem(zip, static_cast<char*>(buf), bufsize, &got) || got != declared)
        return -1;
    return static_cast<ssize_t>(declared);
}

int zip_entry_fread(struct zip_t* zip, const char* filename) {
    if (!reading_current(zip) || filename == nullptr)
        return -1;
    const EntryRecord& e = zip->entries[static_cast<size_t>(zip->index)];
    if (entry_is_dir(e))
        return -1;
    if (!extract_to_file(zip, filename))
        return -1;
    if ((e.info.external_fa >> 16) != 0 && chmod(filename, limited_mode(e.info.external_fa)) != 0)
        return -1;
    return 0;
}

int zip_entry_extract(struct zip_t* zip, zip_entry_extract_cb on_extract, void* arg) {
    if (!reading_current(zip) || on_extract == nullptr)
        return -1;
    unsigned long long offset = 0;
    bool ok = stream_entry(zip, [&](const char* d, size_t n) {
        size_t took = on_extract(arg, offset, d, n);
        offset += n;
        return took == n;
    });
    return ok ? 0 : -1;
}

int zip_total_entries(struct zip_t* zip) {
    if (zip == nullptr)
        return -1;
    return static_cast<int>(zip->total_entries);
}

int zip_create(const char* zipname, const char* filenames[], size_t len) {
    if (zipname == nullptr || zipname[0] == '\0')
        return -1;
    zip_t* z = zip_open(zipname, ZIP_DEFAULT_COMPRESSION_LEVEL, 'w');
    if (z == nullptr)
        return -1;
    for (size_t i = 0; i < len; ++i) {
        const char* path = filenames == nullptr ? nullptr : filenames[i];
        if (path == nullptr || path[0] == '\0') {
            zip_close(z);
            return -1;
        }
        std::string p(path);
        std::string base;
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos)
            base = p;
        else if (slash + 1 < p.size())
            base = p.substr(slash + 1);
        else {
            // a trailing slash: the last component before it, or "/" for a path of slashes only
            size_t end = p.find_last_not_of('/');
            if (end == std::string::npos)
                base = "/";
            else {
                size_t start = p.find_last_of('/', end);
                base = p.substr(start == std::string::npos ? 0 : start + 1,
                                end - (start == std::string::npos ? 0 : start + 1) + 1);
            }
        }
        if (zip_entry_open(z, base.c_str()) != 0 || zip_entry_fwrite(z, path) != 0 ||
            zip_entry_close(z) != 0) {
            zip_entry_close(z);
            zip_close(z);
            return -1;
        }
    }
    zip_close(z);
    return 0;
}

} // extern "C"

// ---------------------------------------------------------------------------------------------------
// Unpacking a whole archive

namespace {

// A name is unpacked only when it stays below the target: no leading "/", no ".." component.
bool name_is_contained(const std::string& name) {
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

bool inside(const std::string& root, const char* real) {
    size_t n = root.size();
    if (strncmp(real, root.c_str(), n) != 0)
        return false;
    return real[n] == '\0' || real[n] == '/' || (n > 0 && root[n - 1] == '/');
}

// Every existing component of path after the root prefix that is a symbolic link must resolve inside
// root; a link that cannot be resolved counts as leading out.
bool no_escaping_links(const std::string& root_real, const std::string& path, size_t prefix_len) {
    size_t pos = prefix_len;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string sub = path.substr(0, end);
        struct stat st {};
        if (lstat(sub.c_str(), &st) != 0)
            return errno == ENOENT; // the rest does not exist yet and is created as plain directories
        if (S_ISLNK(st.st_mode)) {
            char* real = realpath(sub.c_str(), nullptr);
            bool ok = real != nullptr && inside(root_real, real);
            free(real);
            if (!ok)
                return false;
        }
        pos = end + 1;
    }
    return true;
}

// A symbolic link unpacked at link_path may only lead to a place inside root: its target, taken from
// the link's directory, is resolved as far as it exists, and the part that does not exist yet may only
// descend. Otherwise the package would leave a door out of the directory behind for whoever follows it.
bool link_stays_inside(const std::string& root_real, const std::string& link_path,
                       const std::string& target) {
    if (target.empty())
        return false;
    std::string joined = target[0] == '/' ? target : link_path.substr(0, link_path.rfind('/') + 1) + target;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < joined.size(); ++i)
        if (joined[i] == '/')
            cuts.push_back(i);
    cuts.push_back(joined.size());
    for (size_t k = cuts.size(); k-- > 0;) {
        char* real = realpath(joined.substr(0, cuts[k]).c_str(), nullptr);
        if (real == nullptr)
            continue;
        bool ok = inside(root_real, real);
        free(real);
        if (!ok)
            return false;
        std::string rest = joined.substr(cuts[k]);
        size_t start = 0;
        while (start < rest.size()) {
            size_t end = rest.find('/', start);
            if (end == std::string::npos)
                end = rest.size();
            if (end - start == 2 && rest.compare(start, 2, "..") == 0)
                return false;
            start = end + 1;
        }
        return true;
    }
    return false;
}

bool make_dirs(const std::string& path, size_t from) {
    for (size_t pos = path.find('/', from == 0 ? 1 : from); pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        std::string sub = path.substr(0, pos);
        if (sub.empty())
            continue;
        if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

extern "C" int zip_extract(const char* zipname, const char* dir, zip_extract_cb on_extract, void* arg) {
    if (zipname == nullptr || dir == nullptr || strlen(dir) >= kMaxPath)
        return -1;
    zip_t* z = zip_open(zipname, 0, 'r');
    if (z == nullptr)
        return -1;
    std::string prefix(dir);
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    int result = 0;
    std::string root_real;
    if (!make_dirs(prefix, 0)) {
        result = -1;
    } else {
        char* real = realpath(prefix.c_str(), nullptr);
        if (real == nullptr)
            result = -1;
        else
            root_real = real;
        free(real);
    }
    for (size_t i = 0; result == 0 && i < z->entries.size(); ++i) {
        const EntryRecord& e = z->entries[i];
        set_current(z, i);
        if (!name_is_contained(e.name) || prefix.size() + e.name.size() >= kMaxPath) {
            result = -1;
            break;
        }
        std::string path = prefix + e.name;
        if (!no_escaping_links(root_real, path, prefix.size()) || !make_dirs(path, prefix.size()) ||
            !no_escaping_links(root_real, path, prefix.size())) {
            result = -1;
            break;
        }
        unsigned made_by = static_cast<unsigned>(e.info.version >> 8);
        bool is_link = (made_by == 3 || made_by == 19) && ((e.info.external_fa >> 24) & 0x20) != 0;
        if (is_link) {
            if (e.info.uncompressed_size > kMaxPath) {
                result = -1;
                break;
            }
            std::string target(static_cast<size_t>(e.info.uncompressed_size), '\0');
            size_t got = 0;
            if (!extract_to_mem(z, target.data(), target.size(), &got) || got != target.size()) {
                result = -1;
                break;
            }
            target.resize(strlen(target.c_str())); // the link holds the text up to a NUL
            if (!link_stays_inside(root_real, path, target) || symlink(target.c_str(), path.c_str()) != 0) {
                result = -1;
                break;
            }
        } else {
            if (!entry_is_dir(e) && !extract_to_file(z, path.c_str())) {
                result = -1;
                break;
            }
            if ((e.info.external_fa >> 16) != 0 &&
                chmod(path.c_str(), limited_mode(e.info.external_fa)) != 0) {
                result = -1;
                break;
            }
        }
        if (on_extract != nullptr && on_extract(path.c_str(), arg) < 0) {
            result = -1;
            break;
        }
    }
    clear_entry(z);
    if (unzClose(z->reader) != UNZ_OK)
        result = -1;
    z->reader = nullptr;
    delete z;
    return result;
}
