// br_file: names of backup files and sets, object classes, the checks of records read back from backup
// files, the restore file list and the confinement of backup directories (see br_file.h). Nothing here
// talks to the store; the worker calls these around its reads and puts.
#include "pmi/br_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/sys_util.h"
#include "util/util.h"

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted IPv4 address of four decimal parts, each at most 255: the form the backup writes. A plain number
// is not taken (a file id such as 2024 would otherwise name a host).
bool parse_dotted(std::string_view s, uint32_t* out) {
    uint32_t v = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t j = s.find('.', i);
        std::string_view p = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (!all_digits(p) || p.size() > 3)
            return false;
        uint32_t n = 0;
        for (char c : p)
            n = n * 10 + uint32_t(c - '0');
        if (n > 255)
            return false;
        v = (v << 8) | n;
        ++parts;
        if (j == std::string_view::npos)
            break;
        i = j + 1;
    }
    if (parts != 4 || v == 0 || v == 0xFFFFFFFFu)
        return false;
    *out = v;
    return true;
}

// "%Y-%m-%d-%H-%M-%S": 19 characters of digits and '-' in their places.
bool is_timestamp(std::string_view s) {
    if (s.size() != BR_TIMESTAMP_CHARS)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9'))
            return false;
    }
    return true;
}

} // namespace

// ---- Names ---------------------------------------------------------------------------------------------

std::string Br_file_name_base(std::string_view file_id) {
    std::string s(BR_FILE_PREFIX);
    s.append(file_id);
    s.push_back('_');
    return s;
}

std::string Br_backup_file_name(std::string_view base, std::string_view host_addr_a, uint32_t seq) {
    std::string s(base);
    s.append(host_addr_a);
    s.push_back('_');
    s.append(std::to_string(seq));
    s.append(".bak");
    return s;
}

bool Br_parse_backup_file_name(std::string_view name, Br_file_name_parts* out) {
    if (name.size() <= BR_FILE_PREFIX_LEN || name.substr(0, BR_FILE_PREFIX_LEN) != BR_FILE_PREFIX)
        return false;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".bak")
        return false;
    std::string_view rest = name.substr(BR_FILE_PREFIX_LEN, name.size() - BR_FILE_PREFIX_LEN - 4);
    size_t us_seq = rest.rfind('_');
    if (us_seq == std::string_view::npos)
        return false;
    std::string_view seq = rest.substr(us_seq + 1);
    size_t us_host = us_seq == 0 ? std::string_view::npos : rest.rfind('_', us_seq - 1);
    if (us_host == std::string_view::npos || !all_digits(seq) || seq.size() > 9)
        return false;
    uint32_t host = 0;
    if (!parse_dotted(rest.substr(us_host + 1, us_seq - us_host - 1), &host))
        return false;
    out->set_id = std::string(rest.substr(0, us_host));
    out->host_addr_h = host;
    out->seq = uint32_t(std::stoul(std::string(seq)));
    return true;
}

uint32_t Br_restore_get_host_addr_h_from_file_name(std::string_view name) {
    // A name that is the prefix alone (or anything shorter) names no host: writer 0, like a name without an
    // address, rather than a failure of the daemon over a file someone put into the directory.
    if (name.size() <= BR_FILE_PREFIX_LEN || name.substr(0, BR_FILE_PREFIX_LEN) != BR_FILE_PREFIX)
        return 0;
    Br_file_name_parts parts;
    return Br_parse_backup_file_name(name, &parts) ? parts.host_addr_h : 0;
}

bool Br_choose_restore_set(std::span<const std::string> names, std::string_view file_id,
                           std::string* pset_out, bool* pambiguous) {
    *pambiguous = false;
    pset_out->clear();
    std::map<std::string, std::string> sets; // set id -> its timestamp ("" when it has none)
    for (const std::string& n : names) {
        Br_file_name_parts p;
        if (!Br_parse_backup_file_name(n, &p))
            continue;
        std::string_view id = p.set_id;
        std::string ts;
        if (id.size() >= BR_TIMESTAMP_CHARS && is_timestamp(id.substr(id.size() - BR_TIMESTAMP_CHARS)) &&
            (id.size() == BR_TIMESTAMP_CHARS || id[id.size() - BR_TIMESTAMP_CHARS - 1] == '_'))
            ts = std::string(id.substr(id.size() - BR_TIMESTAMP_CHARS));
        if (!file_id.empty()) {
            // The set of exactly this id, or one made with this id and a timestamp.
            if (id == file_id) {
                *pset_out = std::string(file_id);
                return true;
            }
            if (ts.empty() || id.size() != file_id.size() + 1 + BR_TIMESTAMP_CHARS ||
                id.substr(0, file_id.size()) != file_id)
                continue;
        }
        sets[p.set_id] = ts;
    }
    if (sets.empty())
        return false;
    if (sets.size() == 1) {
        *pset_out = sets.begin()->first;
        return true;
    }
    std::string best, best_ts;
    bool tie = false;
    for (const auto& [id, ts] : sets) {
        if (ts.empty()) {
            *pambiguous = true; // a set without a timestamp has no place in the order of the others
            return false;
        }
        if (ts > best_ts) {
            best = id;
            best_ts = ts;
            tie = false;
        } else if (ts == best_ts) {
            tie = true;
        }
    }
    if (tie) {
        *pambiguous = true;
        return false;
    }
    *pset_out = best;
    return true;
}

// ---- Object classes ------------------------------------------------------------------------------------

Br_class Br_class_of_eval_key(uint32_t app_id, uint32_t ra_appid) {
    if ((app_id & 0xF0000000u) == BR_READ_MARK)
        return Br_class::user;
    return Br_class_of_record_key(app_id, ra_appid);
}

Br_class Br_class_of_record_key(uint32_t app_id, uint32_t ra_appid) {
    if (app_id == BR_APPID_NAMES)
        return Br_class::name;
    if ((app_id & 0xF0000000u) == 0x20000000u)
        return Br_class::depy;
    if (app_id == ra_appid)
        return Br_class::ra;
    if ((app_id & 0xF0000000u) == 0)
        return Br_class::user;
    switch (app_id >> 28) {
    case 0x4: // invocations: results, exceptions, host contexts
    case 0x5: // key strings
    case 0x6: // back-store companions
    case 0x8: // erase-behind
    case 0x9: // properties
    case 0xA: // read-through touch companions
    case 0xC: // further parents
        return Br_class::internal;
    default:
        break;
    }
    if (app_id == BR_APPID_SYSTEM_BACKREST || app_id == 0x30000000u)
        return Br_class::internal; // this module's lock objects; invocation parameters
    return Br_class::other;
}

// ---- Records read back ---------------------------------------------------------------------------------

namespace {

bool part_ok(uint32_t len, const void* p) {
    return (len == 0) == (p == nullptr);
}

// The timeout word of a put from the metadata's timeout and granularity.
bool timeout_word(const VESK_OBJ_METADATA& m, uint32_t* out) {
    if (m.timeout == 0) {
        *out = 0;
        return true;
    }
    if (m.timeout_granularity == VESKLIB_TIMEOUT_GRAN_SECONDS) {
        if (m.timeout > VESKLIB_MAX_TIMEOUT_SECONDS)
            return false;
        *out = VESKLIB_TIMEOUT_SECONDS(m.timeout);
        return true;
    }
    if (m.timeout_granularity != VESKLIB_TIMEOUT_GRAN_MINUTES)
        return false;
    *out = std::min<uint32_t>(m.timeout, VESKLIB_MAX_TIMEOUT_MINUTES);
    return true;
}

// Entry i of the index values must be index i, with the set flag alone: the store and the query matching
// rely on it, and a record's metadata comes from a file. An entry without a value may carry any index (the
// metadata of store-made records leaves it 0); it is given its place.
bool index_specs_fix(VESK_INDEX_SPEC* specs) {
    for (uint16_t i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i) {
        if (specs[i].flags > VESK_INDEX_SPEC_FLAG_SET)
            return false;
        if (specs[i].flags == 0)
            specs[i].index = i;
        else if (specs[i].index != i)
            return false;
    }
    return true;
}

bool ra_key_ok(const VESK_OBJKEY& k) {
    return (k.flags & VESK_OBJKEY_FLAG_PARTNO) != 0 && k.obj_id.u32_comp[0] < BR_MAX_NPART &&
           (k.obj_id.u32_comp[1] == BR_RA_TYPE_SUPPORT || k.obj_id.u32_comp[1] == BR_RA_TYPE_CHUNK);
}

} // namespace

bool Br_record_to_put(const SERI_OBJ* prec, uint32_t ra_appid, Br_put* out) {
    *out = Br_put{};
    const SERI_OBJ& r = *prec;
    if (r.key_len != sizeof(VESK_OBJKEY) || !part_ok(r.keystring_len, r.portp_keystring.p) ||
        !part_ok(r.prop_spec_len, r.portp_prop_spec.p) || !part_ok(r.data_len, r.portp_data.p))
        return false;
    if (((r.key.flags & VESK_OBJKEY_FLAG_STRING) != 0) != (r.keystring_len != 0))
        return false;
    if (r.parents_len % BR_PARENT_KEY_LEN != 0 || r.parents_len > r.data_len)
        return false;
    out->key = r.key;
    const Br_class cls = Br_class_of_record_key(r.key.app_id, ra_appid);
    if (cls == Br_class::ra && !ra_key_ok(r.key))
        return false;
    out->pdata = r.portp_data.p;
    out->data_len = r.data_len - r.parents_len;
    if (out->data_len == 0)
        out->pdata = nullptr;
    if (cls == Br_class::ra && r.key.obj_id.u32_comp[1] == BR_RA_TYPE_CHUNK) {
        // A chunk goes back as it is: no metadata, no parameters, nothing else in the record.
        if (r.metadata_len != 0 || r.keystring_len != 0 || r.prop_spec_len != 0 || r.parents_len != 0)
            return false;
        out->is_chunk = true;
        return true;
    }
    if (r.metadata_len != sizeof(VESK_OBJ_METADATA))
        return false;
    out->metadata = r.metadata;
    if (!index_specs_fix(out->metadata.index_spec))
        return false;
    const VESK_OBJ_METADATA& m = out->metadata;
    // Two parents live in the metadata, the rest in the record's parents part; together they are the count.
    const uint32_t further = r.parents_len / BR_PARENT_KEY_LEN;
    if (m.num_parents > 2 ? further != uint32_t(m.num_parents) - 2u : further != 0)
        return false;
    VESKLIB_OBJ_PARAMS_EXT& p = out->params;
    if (!timeout_word(m, &p.timeout))
        return false;
    p.absolute_timeout = m.absolute_timeout;
    p.allow_lru = m.allow_lru;
    p.allow_repl = m.allow_repl;
    p.allow_remote = m.allow_remote;
    p.backstore_mode = m.backstore_mode;
    p.num_parents = m.num_parents;
    p.immutable = m.immutable;
    std::memcpy(p.parent_list, m.parent_list, sizeof p.parent_list);
    p.backstore_timeout = m.backstore_timeout;
    p.coherency_timeout = m.coherency_timeout;
    p.takeover_count = m.takeover_count;
    p.coherency_policy = m.coherency_policy;
    p.params_ver = 2;
    out->pkeystring = r.portp_keystring.p;
    out->keystring_len = r.keystring_len;
    out->pprop_spec = r.portp_prop_spec.p;
    out->prop_spec_len = r.prop_spec_len;
    if (further != 0) {
        out->pparents = static_cast<const uint8_t*>(r.portp_data.p) + out->data_len;
        out->parents_len = r.parents_len;
    }
    if ((out->key.app_id & 0xF0000000u) == 0)
        out->key.app_id |= BR_READ_MARK;
    if (cls == Br_class::ra)
        out->key.obj_id.u32_comp[1] = BR_RA_TYPE_SUPPORT_RESTORED;
    return true;
}

Br_select Br_restore_select(const SERI_OBJ* prec, uint32_t app_id, const BR_QUERY_SPEC* pquery,
                            uint32_t ra_appid) {
    const uint32_t a = prec->key.app_id;
    const Br_class cls = Br_class_of_record_key(a, ra_appid);
    if (cls == Br_class::internal)
        return Br_select::user_skipped;
    if (app_id == BR_ALL_APP_IDS)
        return cls == Br_class::depy ? Br_select::depy_counted : Br_select::put;
    if (a == app_id) {
        // A record whose index values are damaged is taken, to be refused as damaged when it is put.
        VESK_INDEX_SPEC specs[VESKLIB_DEF_MAX_INDEX];
        std::memcpy(specs, prec->metadata.index_spec, sizeof specs);
        const bool match =
            pquery == nullptr || pquery->num_index_specs == 0 || prec->metadata_len == 0 ||
            !index_specs_fix(specs) ||
            Util_match_index_qry(pquery->match_all, pquery->num_index_specs, pquery->index_spec, specs) == 1;
        if (match)
            return Br_select::put;
    }
    switch (cls) {
    case Br_class::name:
        return prec->key.obj_id.u32_comp[0] == app_id ? Br_select::put : Br_select::name_skipped;
    case Br_class::depy:
        return (a & 0x0FFFFFFFu) == app_id ? Br_select::depy_counted : Br_select::depy_skipped;
    case Br_class::ra:
        return Br_select::put;
    default:
        return Br_select::user_skipped;
    }
}

// ---- The restore file list -----------------------------------------------------------------------------

bool Br_build_file_list(std::string_view dir_path, std::span<const std::string> names,
                        std::vector<BR_RESTORE_FILE_ENTRY>* out) {
    out->clear();
    for (const std::string& n : names) {
        BR_RESTORE_FILE_ENTRY e{};
        if (dir_path.size() + n.size() >= sizeof e.file_path)
            return false;
        std::memcpy(e.file_path, dir_path.data(), dir_path.size());
        std::memcpy(e.file_path + dir_path.size(), n.data(), n.size());
        e.status = BR_RESTORE_FILE_UNCLAIMED;
        e.src_host_addr_h = Br_restore_get_host_addr_h_from_file_name(n);
        out->push_back(e);
    }
    return true;
}

int Br_claim_next(std::span<uint8_t> list, uint32_t host_addr_h, bool has_prev, uint32_t prev_index,
                  uint32_t* pclaimed) {
    if (list.size() % sizeof(BR_RESTORE_FILE_ENTRY) != 0)
        return -1;
    const size_t n = list.size() / sizeof(BR_RESTORE_FILE_ENTRY);
    auto entry = [&](size_t i) {
        BR_RESTORE_FILE_ENTRY e;
        std::memcpy(&e, list.data() + i * sizeof e, sizeof e);
        return e;
    };
    auto put = [&](size_t i, const BR_RESTORE_FILE_ENTRY& e) {
        std::memcpy(list.data() + i * sizeof e, &e, sizeof e);
    };
    if (has_prev) {
        if (prev_index >= n)
            return -1;
        BR_RESTORE_FILE_ENTRY e = entry(prev_index);
        if (e.status != BR_RESTORE_FILE_IN_PROGRESS || e.clm_host_addr_h != host_addr_h)
            Sys_trace(0, "Tr [br-rgfifli 1] %u %u %x %u %x\n", prev_index, e.status, e.clm_host_addr_h, 1u,
                      host_addr_h);
        e.status = BR_RESTORE_FILE_COMPLETED_SUCCESS;
        e.clm_host_addr_h = host_addr_h;
        put(prev_index, e);
    }
    size_t pick = n;
    for (size_t i = 0; i < n && pick == n; ++i) {
        const BR_RESTORE_FILE_ENTRY e = entry(i);
        if (e.status == BR_RESTORE_FILE_UNCLAIMED && e.src_host_addr_h == host_addr_h)
            pick = i;
    }
    for (size_t i = 0; i < n && pick == n; ++i)
        if (entry(i).status == BR_RESTORE_FILE_UNCLAIMED)
            pick = i;
    if (pick == n)
        return 0;
    BR_RESTORE_FILE_ENTRY e = entry(pick);
    e.status = BR_RESTORE_FILE_IN_PROGRESS;
    e.clm_host_addr_h = host_addr_h;
    put(pick, e);
    *pclaimed = uint32_t(pick);
    return 1;
}

std::string Br_entry_file_name(const BR_RESTORE_FILE_ENTRY& e) {
    const void* nul = std::memchr(e.file_path, '\0', sizeof e.file_path);
    if (nul == nullptr)
        return {};
    std::string_view path(e.file_path, static_cast<const char*>(nul) - e.file_path);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() <= BR_FILE_PREFIX_LEN || name.substr(0, BR_FILE_PREFIX_LEN) != BR_FILE_PREFIX ||
        name == "." || name == "..")
        return {};
    return std::string(name);
}

// ---- Backup directories --------------------------------------------------------------------------------

bool Br_dir_rel_path(std::string_view root_abs, std::string_view user_path, std::string* prel_out) {
    prel_out->clear();
    if (user_path.size() >= BR_MAX_DIR_PATH_LEN || user_path.find('\0') != std::string_view::npos)
        return false;
    std::string_view rel = user_path;
    if (!user_path.empty() && user_path[0] == '/') {
        // An absolute path is taken only inside the root, whose path may not itself end in '/'.
        while (!root_abs.empty() && root_abs.back() == '/')
            root_abs.remove_suffix(1);
        if (user_path.substr(0, root_abs.size()) != root_abs)
            return false;
        rel = user_path.substr(root_abs.size());
        if (!rel.empty() && rel[0] != '/')
            return false; // "/opt/store/backupX" is not inside "/opt/store/backup"
    }
    // The default directory "backup" is the root itself.
    if (rel == BR_ROOT_DIR_NAME || rel == BR_ROOT_DIR_NAME "/")
        rel = {};
    std::string out;
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos)
            j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        i = j + 1;
        if (part.empty())
            continue; // repeated or leading and trailing '/'
        if (part == "." || part == "..")
            return false;
        if (!out.empty())
            out.push_back('/');
        out.append(part);
    }
    *prel_out = out;
    return true;
}

namespace {

int open_beneath(int root_fd, const char* rel) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = int(syscall(SYS_openat2, root_fd, rel, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int Br_dir_open(int root_fd, const std::string& rel, bool create, int* pfd) {
    *pfd = -1;
    const char* path = rel.empty() ? "." : rel.c_str();
    int fd = open_beneath(root_fd, path);
    if (fd >= 0) {
        *pfd = fd;
        return 1;
    }
    if (errno != ENOENT)
        return -1; // EXDEV: a link or ".." leads out of the root; ENOTDIR; EACCES
    if (!create)
        return 0;
    // Create each missing part below the root, each from its parent's descriptor (no path is walked twice
    // by name, so nothing can be swapped for a link between the check and the creation).
    int cur = dup(root_fd);
    if (cur < 0)
        return -1;
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos)
            j = rel.size();
        const std::string part = rel.substr(i, j - i);
        i = j + 1;
        if (mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
            close(cur);
            return -1;
        }
        int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(cur);
        if (next < 0)
            return -1;
        cur = next;
    }
    *pfd = cur;
    return 1;
}
