// nshim_model: checking a fetched model object and writing its files into the model directory.
//
// Every path is walked from a descriptor of the model directory one component at a time, never following
// a symbolic link, so neither a name in the object nor a link planted in the directory can make the
// worker write elsewhere.
#include "node/nshim_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/sys_util.h"
#include "util/util_zip.h"

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and tells whether the last buffered writes reached the file.
    bool close_checked() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

bool has_control_char(const char* s) {
    for (; *s != '\0'; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return true;
    return false;
}

// Opens (creating when missing) the directory `name` below `parent`; an existing link or non-directory
// under that name is refused.
Fd open_subdir(int parent, const std::string& name) {
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return Fd();
    return Fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks the directories of `rel` below the model directory (all of it when `whole`, else all but the last
// component) and returns a descriptor of the last directory reached.
Fd walk_dirs(int root, const std::string& rel, bool whole, const char* model_dir) {
    Fd cur(dup(root));
    size_t start = 0;
    for (;;) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos && !whole)
            break;
        std::string comp = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!comp.empty()) {
            Fd next = open_subdir(cur.get(), comp);
            if (!next.ok()) {
                Sys_trace(0, "vesk_node_ig_wkr: cannot create directory %s%s\n", model_dir,
                          rel.substr(0, end).c_str());
                return Fd();
            }
            cur = std::move(next);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return cur;
}

std::string leaf_of(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Creates or truncates a plain file in `dir` (never through a link) for writing.
Fd create_file(int dir, const std::string& leaf) {
    return Fd(openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes a whole file below the model directory: 1, or -1 traced.
int write_file(int root, const char* model_dir, const std::string& rel, const void* data, size_t len) {
    std::string leaf = leaf_of(rel);
    Fd dir = walk_dirs(root, rel, false, model_dir);
    Fd f = dir.ok() ? create_file(dir.get(), leaf) : Fd();
    if (!f.ok()) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot open file for writing: %s%s\n", model_dir, rel.c_str());
        return -1;
    }
    if (!write_all(f.get(), data, len) || !f.close_checked()) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot write file %s%s\n", model_dir, rel.c_str());
        return -1;
    }
    return 1;
}

size_t extract_piece(void* arg, unsigned long long, const void* data, size_t size) {
    return write_all(*static_cast<int*>(arg), data, size) ? size : 0;
}

// One archive entry: a directory is created level by level; a file of size 0 is skipped (the Node.js
// program has nothing to load from it); any other file is streamed to disk, so a large entry never needs
// its size in memory.
int unpack_entry(zip_t* z, int index, int root, const char* model_dir) {
    if (zip_entry_openbyindex(z, index) != 0) {
        Sys_trace(0, "vesk_node_ig_wkr: could not open zip entry %d\n", index);
        return -1;
    }
    struct EntryCloser {
        zip_t* z;
        ~EntryCloser() { zip_entry_close(z); }
    } closer{z};
    const char* name = zip_entry_name(z);
    if (name == nullptr) {
        Sys_trace(0, "vesk_node_ig_wkr: could not get zip entry name for index %d\n", index);
        return -1;
    }
    if (!Nshim_entry_name_ok(name)) {
        Sys_trace(0, "vesk_node_ig_wkr: refused zip entry %d: name leaves the model directory\n", index);
        return -1;
    }
    std::string rel(name);
    if (zip_entry_isdir(z) == 1)
        return walk_dirs(root, rel, true, model_dir).ok() ? 1 : -1;
    if (zip_entry_size(z) == 0)
        return 1;
    Fd dir = walk_dirs(root, rel, false, model_dir);
    Fd f = dir.ok() ? create_file(dir.get(), leaf_of(rel)) : Fd();
    if (!f.ok()) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot open file for writing: %s%s\n", model_dir, name);
        return -1;
    }
    int fd = f.get();
    if (zip_entry_extract(z, extract_piece, &fd) != 0 || !f.close_checked()) {
        Sys_trace(0, "vesk_node_ig_wkr: error writing extracted file for index %d: %s, len %lld\n", index,
                  name, static_cast<long long>(zip_entry_size(z)));
        return -1;
    }
    return 1;
}

int unpack_zip(const char* model_dir, int root, const NSHIM_MODEL* model) {
    std::string zip_rel = std::string(model->name) + ".zip";
    if (write_file(root, model_dir, zip_rel, model->file, model->file_len) != 1) {
        Sys_trace(0, "vesk_node_ig_wkr: could not write zip file\n");
        unlinkat(root, zip_rel.c_str(), 0);
        return -1;
    }
    std::string zip_path = std::string(model_dir) + zip_rel;
    int rc = -1;
    if (zip_t* z = zip_open(zip_path.c_str(), 0, 'r'); z == nullptr) {
        Sys_trace(0, "vesk_node_ig_wkr: could not open zip file\n");
    } else {
        int n = zip_total_entries(z);
        rc = n < 0 ? -1 : 1;
        for (int i = 0; i < n && rc == 1; ++i)
            rc = unpack_entry(z, i, root, model_dir);
        zip_close(z);
        if (rc != 1)
            Sys_trace(0, "vesk_node_ig_wkr: failed to unzip JavaScript files (%d)\n", -1);
    }
    if (unlinkat(root, zip_rel.c_str(), 0) != 0)
        Sys_trace(0, "vesk_node_ig_wkr: error removing zipfile %s\n", zip_path.c_str());
    return rc;
}

} // namespace

bool Nshim_model_name_ok(const char* name) {
    if (name == nullptr)
        return false;
    size_t n = strnlen(name, NSHIM_MODEL_NAME_MAX + 1);
    if (n == 0 || n > NSHIM_MODEL_NAME_MAX || has_control_char(name))
        return false;
    if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr)
        return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool Nshim_entry_name_ok(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '/' || strchr(name, '\\') != nullptr ||
        has_control_char(name))
        return false;
    std::string s(name);
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos)
            end = s.size();
        std::string comp = s.substr(start, end - start);
        // "a//b" and "./" would name the directory itself or its parent with a different spelling.
        if (comp.empty() || comp == "." || comp == "..")
            return false;
        start = end + 1;
    }
    return true;
}

int Nshim_parse_model(const void* obj, size_t len, NSHIM_MODEL* out) {
    if (obj == nullptr || out == nullptr || len < NSHIM_MODELOBJ_HDR + 1)
        return NSHIM_MODEL_BAD_OBJ;
    NSHIM_MODELOBJ_HDR_T hdr;
    memcpy(&hdr, obj, sizeof hdr);
    if (hdr.code != NSHIM_MODELOBJ_CODE || size_t(hdr.file_len) + NSHIM_MODELOBJ_HDR + 1 != len)
        return NSHIM_MODEL_BAD_OBJ;
    if (memchr(hdr.name, '\0', sizeof hdr.name) == nullptr)
        return NSHIM_MODEL_BAD_OBJ;
    if (!Nshim_model_name_ok(hdr.name))
        return NSHIM_MODEL_BAD_NAME;
    if (hdr.type != NSHIM_MODEL_JS && hdr.type != NSHIM_MODEL_ZIP)
        return NSHIM_MODEL_BAD_TYPE;
    out->type = hdr.type;
    out->file = static_cast<const uint8_t*>(obj) + NSHIM_MODELOBJ_HDR;
    out->file_len = hdr.file_len;
    memset(out->name, 0, sizeof out->name);
    memcpy(out->name, hdr.name, strlen(hdr.name));
    return NSHIM_MODEL_OK;
}

int Nshim_make_model_dir(const char* install_path, char* dir_out, size_t dir_size) {
    std::string dir = install_path == nullptr ? std::string() : std::string(install_path);
    if (dir.empty()) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot get install path\n");
        return -1;
    }
    if (dir.back() != '/')
        dir += '/';
    dir += NSHIM_MODEL_DIR_NAME;
    if (dir.size() + 2 > dir_size) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot get install path\n");
        return -1;
    }
    bool existed = mkdir(dir.c_str(), 0755) != 0 && errno == EEXIST;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot create directory for .js files\n");
        return -1;
    }
    Sys_trace(0,
              existed ? "vesk_node_ig_wkr: directory already exists for .js files: %s\n"
                      : "vesk_node_ig_wkr: created directory for .js files: %s\n",
              dir.c_str());
    dir += '/';
    memcpy(dir_out, dir.c_str(), dir.size() + 1);
    return 1;
}

int Nshim_write_model(const char* model_dir, const NSHIM_MODEL* model) {
    if (model_dir == nullptr || model == nullptr || !Nshim_model_name_ok(model->name))
        return -1;
    Fd root(open(model_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.ok()) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot create directory for .js files\n");
        return -1;
    }
    switch (model->type) {
    case NSHIM_MODEL_JS: {
        Sys_trace(0, "vesk_node_ig_wkr: create %s's .js file: %s\n", model->name, model_dir);
        const void* end = memchr(model->file, '\0', model->file_len);
        size_t text_len =
            end == nullptr ? model->file_len : size_t(static_cast<const uint8_t*>(end) - model->file);
        std::string rel = std::string(model->name) + ".js";
        Fd f = create_file(root.get(), rel);
        if (!f.ok()) {
            Sys_trace(0, "vesk_node_ig_wkr: cannot open JS code file\n");
            return -1;
        }
        if (!write_all(f.get(), model->file, text_len) || !f.close_checked()) {
            Sys_trace(0, "vesk_node_ig_wkr: cannot write JS code file\n");
            return -1;
        }
        return 1;
    }
    case NSHIM_MODEL_ZIP:
        Sys_trace(0, "vesk_node_ig_wkr: unzip %s's .js files to path %s\n", model->name, model_dir);
        return unpack_zip(model_dir, root.get(), model);
    default:
        Sys_trace(0, "vesk_node_ig_wkr: unknown file type (%d)\n", int(model->type));
        return -1;
    }
}
