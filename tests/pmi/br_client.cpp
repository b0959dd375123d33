// br_client: objects for the backup and restore tests, written and read through the public interface of
// libvesk_svccli inside a test host (VESK_HOME set to the host's daemon home).
//   br_client load APP N [K J]  stores objects 0..N-1 of application APP (those with i % K == J when K is
//                               given) under string keys "obj-<i>", each with two index values, a property
//                               specification for every fifth, three parents (the three objects before it)
//                               for every tenth, and a timeout of 3,600 seconds for every hundredth and of
//                               65,535 minutes (the longest a client sets) for the others; prints "OK n"
//   br_client dump APP N        prints one line per object: its number and a digest of its data, key string,
//                               properties and metadata (index values, timeout, its kind and granularity,
//                               the parents, every flag a put sets), or "MISSING code"; then "END"
//   br_client seconds APP N     prints the timeout and granularity of every hundredth object: "T i t g"
//   br_client restore-stages DIR ID
//                               runs a restore of all namespaces from DIR (file id ID) stage by stage, as
//                               the invoker does, but waits for a line on its standard input between the
//                               main stage and the completion, so that a test can act on the hosts there;
//                               prints "PREP rc", "MAIN rc", "POST rc" (1, or the first host's error) and
//                               the operation's final "STATUS s FILES f USER u" from the global lock object
// Exit status 0 when the command did what it reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ctime>
#include <iostream>

#include "../client/query_blob.h"
#include "vesk/br.h"
#include "vesk/veskpmi.h"
#include "vesk/vesklib.h"

namespace {

using namespace query_blob;

int bad(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    return 1;
}

std::string name_of(uint32_t i) {
    return "obj-" + std::to_string(i);
}

std::string wide(const std::string& s) {
    std::string w;
    for (char c : s) {
        w.push_back(c);
        w.push_back(0);
    }
    return w;
}

VESK_OBJKEY key_of(const char* app, uint32_t i) {
    VESK_OBJKEY k{};
    Vesklib_make_string_key(app, name_of(i).c_str(), nullptr, &k);
    return k;
}

bool has_props(uint32_t i) {
    return i % 5 == 0;
}
bool has_parents(uint32_t i) {
    return i % 10 == 9;
}

Bytes props_of(uint32_t i) {
    Val a = v_i32(int32_t(i % 11));
    a.flags |= BLOB_VALUE_FLAG_HASHABLE;
    return prop_spec({a, v_str("p" + std::to_string(i))}, {0, 1, NONE, NONE, NONE, NONE, NONE, NONE});
}

int put_one(VESKLIB_HANDLE h, const char* app, uint32_t i) {
    const std::string data = "value " + std::to_string(i) + std::string(i % 97, char('a' + i % 26));
    const std::string ks = wide(name_of(i));
    const Bytes props = props_of(i);
    std::vector<VESK_OBJKEY> parents;
    VESKLIB_OBJ_PARAMS_EXT prm{};
    // 70,000 minutes is above what a client may set (65,535): the longest minutes timeout stands for it.
    prm.timeout = i % 100 == 0 ? VESKLIB_TIMEOUT_SECONDS(3600) : VESKLIB_MAX_TIMEOUT_MINUTES;
    prm.allow_repl = 1;
    if (has_parents(i)) {
        for (uint32_t p = 1; p <= 3; ++p)
            parents.push_back(key_of(app, i - p));
        prm.num_parents = 3;
        prm.parent_list[0] = parents[0];
        prm.parent_list[1] = parents[1];
    }
    VESK_OBJ_METADATA md{};
    for (uint16_t x = 0; x < 8; ++x)
        md.index_spec[x].index = x;
    md.index_spec[0].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[0].value.u32_comp[0] = i % 7;
    md.index_spec[3].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[3].value.u64_comp[1] = 0xABCD0000u + i;
    VESKLIB_EXTDATA_DESCR3 ext{};
    ext.pobj_data = data.data();
    ext.obj_data_len = uint32_t(data.size());
    ext.block_list[ext.num_blocks++] =
        VESKLIB_BLOCK_DESCR{ks.data(), uint32_t(ks.size()), MGTI_EXTDATA_KEYSTRING};
    if (has_props(i))
        ext.block_list[ext.num_blocks++] =
            VESKLIB_BLOCK_DESCR{props.data(), uint32_t(props.size()), MGTI_EXTDATA_PROPSPEC};
    if (has_parents(i))
        ext.block_list[ext.num_blocks++] =
            VESKLIB_BLOCK_DESCR{parents.data() + 2, uint32_t(sizeof(VESK_OBJKEY)), MGTI_EXTDATA_PARENTS};
    uint32_t status = 0;
    return Vesklib_put_obj_ext_opt(h, 0, 0, &ext, sizeof ext, VESKLIB_PUT_EXTDATA | VESKLIB_PUT_CREATE,
                                   key_of(app, i), &prm, &md, &status, nullptr);
}

int read_all(VESKLIB_HANDLE h, int rc, const uint32_t& len,
             Bytes* out) { // len by reference: set by the call in rc
    out->clear();
    if (rc < 1)
        return rc;
    out->resize(len);
    return len == 0 ? 1 : Vesklib_get_read_data(h, out->data(), len);
}

uint64_t fnv(uint64_t hsh, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        hsh = (hsh ^ b[i]) * 1099511628211ull;
    return hsh;
}

int load(const char* app, uint32_t n, uint32_t k, uint32_t j) {
    Vesklib_register_appname(app, uint32_t(std::strlen(app)));
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return bad("open");
    uint32_t done = 0;
    // Parents first: objects are stored in order within each tenth, so a child's parents exist.
    for (uint32_t i = 0; i < n; ++i) {
        if (k != 0 && (i / 10) % k != j)
            continue;
        int rc = put_one(h, app, i);
        if (rc != 1)
            return bad("put " + std::to_string(i) + " " + std::to_string(rc));
        ++done;
    }
    std::printf("OK %u\n", done);
    return 0;
}

int dump(const char* app, uint32_t n) {
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return bad("open");
    for (uint32_t i = 0; i < n; ++i) {
        const VESK_OBJKEY key = key_of(app, i);
        uint32_t len = 0;
        Bytes data, md, ks, props;
        int rc = read_all(h, Vesklib_read_obj(h, 0, &len, key), len, &data);
        if (rc != 1) {
            std::printf("%u MISSING %d\n", i, rc);
            continue;
        }
        rc = read_all(h, Vesklib_read_metadata(h, 0, 0, 0, &len, key), len, &md);
        if (rc != 1 || md.size() < sizeof(VESK_OBJ_METADATA)) {
            std::printf("%u NOMETADATA %d\n", i, rc);
            continue;
        }
        rc = read_all(h, Vesklib_read_keystring(h, 0, &len, key), len, &ks);
        VESK_OBJKEY pk = key;
        pk.app_id |= 0x90000000u;
        int prc = read_all(h, Vesklib_read_obj(h, 0, &len, pk), len, &props);
        VESK_OBJ_METADATA m;
        std::memcpy(&m, md.data(), sizeof m);
        // What a put decides; the times of creation and update, the size's own record and the replication
        // state are the store's.
        uint64_t d = fnv(1469598103934665603ull, data.data(), data.size());
        d = fnv(d, m.index_spec, sizeof m.index_spec);
        const uint32_t fields[] = {m.timeout,        m.absolute_timeout, m.allow_lru, m.allow_repl,
                                   m.backstore_mode, m.num_parents,      m.immutable, m.timeout_granularity,
                                   m.allow_remote,   m.coherency_policy};
        d = fnv(d, fields, sizeof fields);
        d = fnv(d, m.parent_list, sizeof(VESK_OBJKEY) * (m.num_parents < 2 ? m.num_parents : 2));
        d = fnv(d, md.data() + sizeof m, md.size() - sizeof m);
        d = fnv(d, ks.data(), ks.size());
        d = fnv(d, props.data(), props.size());
        std::printf("%u %016llx ks %d props %d parents %u\n", i, (unsigned long long)d,
                    rc == 1 ? int(ks.size()) : rc, prc == 1 ? int(props.size()) : prc,
                    unsigned(m.num_parents));
    }
    std::printf("END\n");
    return 0;
}

int seconds(const char* app, uint32_t n) {
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return bad("open");
    for (uint32_t i = 0; i < n; i += 100) {
        uint32_t len = 0;
        Bytes md;
        int rc = read_all(h, Vesklib_read_metadata(h, 0, 0, 0, &len, key_of(app, i)), len, &md);
        if (rc != 1 || md.size() < sizeof(VESK_OBJ_METADATA)) {
            std::printf("T %u MISSING %d\n", i, rc);
            continue;
        }
        VESK_OBJ_METADATA m;
        std::memcpy(&m, md.data(), sizeof m);
        std::printf("T %u %u %u\n", i, m.timeout, unsigned(m.timeout_granularity));
    }
    return 0;
}

// One stage of a backup/restore operation on every host: 1, or the first host's error.
int stage(VESKLIB_HANDLE h, const BR_PARAMS& p, uint32_t func) {
    VESKPMI_INVOKE_ARGS a{};
    a.app_id = VESKPMI_APPID_INVOKE_ONCE;
    a.func_id_eval = func;
    a.pparams_obj = &p;
    a.params_obj_len = sizeof p;
    a.timeout_s = 600;
    a.use_exceptions = 1;
    const VESKPMI_INVOKE_EXT_ARGS e{VESKPMI_APPID_SYSTEM_BACKREST, 1, 1, 0};
    int rc = Veskpmi_invoke_ext(h, &a, &e);
    if (rc != 1)
        return rc;
    if (a.num_exceptions_out != 0)
        rc = a.pexceptions_out[0].code;
    else if (a.num_failed_out != 0)
        rc = -115;
    Veskpmi_free(a.pexceptions_out);
    Veskpmi_free(a.presults_obj_out);
    return rc;
}

int restore_stages(const char* dir, const char* id) {
    Vesklib_use_large_keys();
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return bad("open");
    BR_GLOBAL_LOCK_OBJ g{};
    BR_PARAMS& p = g.params;
    std::snprintf(p.dir_path, sizeof p.dir_path, "%s", dir);
    std::snprintf(p.file_id, sizeof p.file_id, "%s", id);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(p.timestamp, sizeof p.timestamp, "%Y-%m-%d-%H-%M-%S", &tm);
    p.host_id = Vesklib_get_host_addr();
    p.app_id = 0xFFFFFFFFu;
    // The store-wide token of the running operation, as the invoker creates it.
    VESK_OBJKEY gkey{};
    gkey.app_id = VESKPMI_APPID_SYSTEM_BACKREST;
    gkey.flags = VESK_OBJKEY_FLAG_EXT_ID;
    VESKLIB_OBJ_PARAMS op{};
    op.timeout = VESKLIB_TIMEOUT_SECONDS(3600);
    op.absolute_timeout = 2;
    int rc = Vesklib_store_obj_ext(h, 0, &g, sizeof g, &op, gkey);
    if (rc != 1)
        return bad("global lock object " + std::to_string(rc));
    const int prep = stage(h, p, 4);
    std::printf("PREP %d\n", prep);
    const int main_rc = prep == 1 ? stage(h, p, 5) : 0;
    std::printf("MAIN %d\n", main_rc);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    const int post = stage(h, p, 6);
    std::printf("POST %d\n", post);
    uint32_t len = 0;
    Bytes data;
    rc = read_all(h, Vesklib_read_obj(h, 0, &len, gkey), len, &data);
    Vesklib_remove_obj(h, 0, gkey);
    if (rc != 1 || data.size() != sizeof g)
        return bad("read global lock object " + std::to_string(rc));
    std::memcpy(&g, data.data(), sizeof g);
    std::printf("STATUS %u FILES %llu USER %llu\n", unsigned(g.stats.status),
                (unsigned long long)g.stats.num_files_successful,
                (unsigned long long)g.stats.num_user_objs_successful);
    return prep == 1 && main_rc == 1 && post == 1 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load" && argc >= 4)
        return load(argv[2], uint32_t(std::atol(argv[3])), argc > 5 ? uint32_t(std::atol(argv[4])) : 0,
                    argc > 5 ? uint32_t(std::atol(argv[5])) : 0);
    if (mode == "dump" && argc == 4)
        return dump(argv[2], uint32_t(std::atol(argv[3])));
    if (mode == "seconds" && argc == 4)
        return seconds(argv[2], uint32_t(std::atol(argv[3])));
    if (mode == "restore-stages" && argc == 4)
        return restore_stages(argv[2], argv[3]);
    return bad("usage");
}
