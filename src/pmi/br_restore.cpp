// br_restore: the restore side. Per directory, the first host to create the directory's restore lock file
// chooses the one backup set to restore, lists its files into the directory lock object and writes the
// object's key into the lock file; in the main stage every host of the directory claims files from that
// list one at a time under the object's lock (its own files first) and puts each file's records back into
// the store. A claimed entry names its file only by its name in this host's directory: the list lives in
// the store, where any client could change it, so no path from it is ever opened.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/seri.h"
#include "pmi/br_int.h"

namespace {

BR_WORKER_STATE& st() {
    SYS_ASSERT(br_worker_state.code == BR_WORKER_STATE_CODE);
    return br_worker_state;
}

VESK_OBJKEY dir_lock_key(uint32_t host_addr_h) {
    VESK_OBJKEY k{};
    k.app_id = BR_APPID_SYSTEM_BACKREST;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    k.obj_id.u32_comp[0] = 1;
    k.obj_id.u32_comp[1] = host_addr_h;
    return k;
}

// The files of the one backup set this restore takes from the directory.
int choose_files(BR_WORKER_STATE& s, std::vector<std::string>* files) {
    std::vector<std::string> names;
    if (!Br_list_dir(s.dir_fd, BR_FILE_PREFIX, &names)) {
        Sys_trace(0, "Tr [br-rpr 4]\n");
        return BR_ERR_CANT_LIST_FILES;
    }
    bool ambiguous = false;
    std::string set;
    const bool found = Br_choose_restore_set(names, s.params.file_id, &set, &ambiguous);
    files->clear();
    if (ambiguous) {
        Sys_trace(0,
                  "Backup/restore worker: Warning: the directory holds several backup sets; a restore names "
                  "one with its file id.\n");
        return BR_ERR_CANT_LIST_FILES;
    }
    if (!found) {
        Sys_trace(0, "Backup/restore worker: no backup set '%s' in %s.\n", s.params.file_id,
                  s.backup_dir_path.c_str());
        return 1;
    }
    for (const std::string& n : names) {
        Br_file_name_parts p;
        if (Br_parse_backup_file_name(n, &p) && p.set_id == set)
            files->push_back(n);
    }
    Sys_trace(0, "Backup/restore worker: restoring backup set '%s' (%u files) from %s.\n", set.c_str(),
              unsigned(files->size()), s.backup_dir_path.c_str());
    return 1;
}

// Creates the directory lock object with the list of the set's files.
int create_list(BR_WORKER_STATE& s, const VESK_OBJKEY& key, const std::vector<std::string>& files) {
    std::vector<BR_RESTORE_FILE_ENTRY> list;
    if (!Br_build_file_list(s.backup_dir_path, files, &list)) {
        Sys_trace(0, "Tr [br-rcdlo 1] %d %d\n", 0, 0);
        return BR_ERR_CANT_CREATE_FILE_LIST;
    }
    for (const BR_RESTORE_FILE_ENTRY& e : list)
        Sys_trace(6, "Br_restore_create_dir_lock_obj: %8.8x '%s'\n", e.src_host_addr_h, e.file_path);
    const uint32_t len = uint32_t(list.size() * sizeof(BR_RESTORE_FILE_ENTRY));
    int rc = Br_create_obj(s.hdl, key, true, list.empty() ? nullptr : list.data(), len, br_timeout_s.load(),
                           false);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rcdlo 2] %d\n", rc);
        return BR_ERR_CANT_CREATE_FILE_LIST;
    }
    return 1;
}

} // namespace

int Br_restore_join_dir() {
    BR_WORKER_STATE& s = st();
    s.dir_lock_file_name = std::string(BR_LOCK_FILE_PREFIX) + s.params.timestamp + ".lck";
    const std::string path = s.backup_dir_path + s.dir_lock_file_name;
    SYS_ASSERT(Sysfile_init_state(&s.dir_lock_file_state, path.c_str(), TRUE));
    BOOLEAN exists = FALSE;
    if (!Sysfile_open_at(&s.dir_lock_file_state, s.dir_fd, s.dir_lock_file_name.c_str(),
                         SYSFILE_WRITE_OVERWRITE, SYSFILE_MUST_NOT_EXIST, &exists)) {
        if (exists)
            return 1; // another host of this directory creates the list
        Sys_trace(0, "Tr [br-rpr 3]\n");
        return BR_ERR_CANT_OPEN_LOCK_FILE;
    }
    std::vector<std::string> files;
    int rc = choose_files(s, &files);
    if (rc != 1) {
        Sysfile_close(&s.dir_lock_file_state);
        return rc;
    }
    const VESK_OBJKEY key = dir_lock_key(s.host_addr_h);
    if ((rc = create_list(s, key, files)) != 1) {
        Sys_trace(0, "Tr [br-rpr 5]\n");
        Sysfile_close(&s.dir_lock_file_state);
        return rc;
    }
    s.dir_lock_obj_key = key; // deleted by this host's clean-up should the restore end early
    if (!Sysfile_write(&s.dir_lock_file_state, &key, sizeof key)) {
        Sys_trace(0, "Tr [br-rpr 6]\n");
        Sysfile_close(&s.dir_lock_file_state);
        return BR_ERR_CANT_WRITE_LOCK_FILE;
    }
    if (!Sysfile_close(&s.dir_lock_file_state)) {
        Sys_trace(0, "Tr [br-rpr 7]\n");
        return BR_ERR_CANT_CLOSE_LOCK_FILE;
    }
    return 1;
}

bool Br_restore_get_key_from_file(VESK_OBJKEY* pkey) {
    BR_WORKER_STATE& s = st();
    BOOLEAN exists = TRUE;
    if (Sysfile_is_open(&s.dir_lock_file_state))
        Sysfile_close(&s.dir_lock_file_state);
    if (!Sysfile_open_at(&s.dir_lock_file_state, s.dir_fd, s.dir_lock_file_name.c_str(), SYSFILE_READ,
                         SYSFILE_MUST_EXIST, &exists)) {
        Sys_trace(0, "Tr [br-gkff 0] %u\n", exists ? 1u : 0u);
        return false;
    }
    size_t got = 0;
    const bool read = Sysfile_read(&s.dir_lock_file_state, pkey, sizeof *pkey, &got);
    if (!read)
        Sys_trace(0, "Tr [br-gkff 1]\n");
    else if (got != sizeof *pkey)
        Sys_trace(0, "Tr [br-gkff 2]\n");
    if (!Sysfile_close(&s.dir_lock_file_state)) {
        Sys_trace(0, "Tr [br-gkff 3]\n");
        return false;
    }
    // The key must name a directory lock object: the file lies in a directory others may write to.
    const VESK_OBJKEY like = dir_lock_key(pkey->obj_id.u32_comp[1]);
    return read && got == sizeof *pkey && std::memcmp(pkey, &like, sizeof like) == 0;
}

int Br_restore_get_file_index_from_list(VESKLIB_HANDLE h, bool has_prev, uint32_t prev_index,
                                        std::string* pname_out, uint32_t* pindex_out, bool* pgot_out) {
    BR_WORKER_STATE& s = st();
    *pgot_out = false;
    std::vector<uint8_t> list;
    uint32_t tkt = 0;
    int rc = Br_read_get_lock_obj(h, s.dir_lock_obj_key, true, true, &tkt, &list);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rgfifli 0] %d\n", rc);
        return rc;
    }
    uint32_t claimed = 0;
    const int got = Br_claim_next(list, s.host_addr_h, has_prev, prev_index, &claimed);
    if (got < 0) {
        Sys_trace(0, "Tr [br-rgfifli 3] %u\n", unsigned(list.size()));
        Vesklib_unlock_obj(h, tkt, 0, s.dir_lock_obj_key);
        return BR_ERR_CANT_CLAIM_FILE;
    }
    rc = Br_update_unlock_obj(h, s.dir_lock_obj_key, tkt, list.empty() ? nullptr : list.data(),
                              uint32_t(list.size()));
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rgfifli 2] %d\n", rc);
        return rc;
    }
    if (got == 0)
        return 1;
    BR_RESTORE_FILE_ENTRY e;
    std::memcpy(&e, list.data() + size_t(claimed) * sizeof e, sizeof e);
    *pname_out = Br_entry_file_name(e);
    if (pname_out->empty()) {
        Sys_trace(0, "Tr [br-rgfifli 4] %u\n", claimed);
        return BR_ERR_CANT_CLAIM_FILE;
    }
    Sys_trace(6, "Br_restore_get_file_index_from_list: claimed '%s'\n", e.file_path);
    *pindex_out = claimed;
    *pgot_out = true;
    return 1;
}

namespace {

int put_record(VESKLIB_HANDLE h, const Br_put& put, bool overwrite) {
    VESKLIB_EXTDATA_DESCR3 d{};
    d.pobj_data = put.pdata;
    d.obj_data_len = put.data_len;
    auto add = [&](const void* p, uint32_t len, uint32_t type) {
        if (len == 0)
            return;
        d.block_list[d.num_blocks] = VESKLIB_BLOCK_DESCR{p, len, type};
        d.num_blocks++;
    };
    add(put.pkeystring, put.keystring_len, MGTI_EXTDATA_KEYSTRING);
    add(put.pprop_spec, put.prop_spec_len, MGTI_EXTDATA_PROPSPEC);
    add(put.pparents, put.parents_len, MGTI_EXTDATA_PARENTS);
    const uint32_t dlen =
        d.num_blocks > 2 ? uint32_t(sizeof(VESKLIB_EXTDATA_DESCR3)) : uint32_t(sizeof(VESKLIB_EXTDATA_DESCR));
    const uint32_t flags = VESKLIB_PUT_EXTDATA | (overwrite ? 0u : VESKLIB_PUT_CREATE);
    uint32_t status = 0, version = 0;
    int rc = put.is_chunk ? Vesklib_put_obj_ext_opt(h, 0, 0, &d, dlen, flags, put.key, nullptr, nullptr,
                                                    &status, &version)
                          : Vesklib_put_obj_ext_opt(h, 0, 0, &d, dlen, flags, put.key, &put.params,
                                                    &put.metadata, &status, &version);
    if (rc == VESKLIB_ERR_OBJ_EXISTS && !overwrite)
        return 1; // the store's object stays
    if (rc != 1)
        Sys_trace(0, "Tr [br-po 0] %d\n", rc);
    return rc;
}

} // namespace

int Br_restore_from_file(VESKLIB_HANDLE h, const std::string& name, uint32_t app_id,
                         const BR_QUERY_SPEC* pquery, bool overwrite) {
    BR_WORKER_STATE& s = st();
    SYS_ASSERT(h != VESKLIB_NULL_HANDLE && !name.empty());
    SYSFILE_STATE fs;
    Sysfile_clear_state(&fs);
    SYS_ASSERT(Sysfile_init_state(&fs, (s.backup_dir_path + name).substr(0, SYSFILE_MAX_PATH_LEN - 1).c_str(),
                                  TRUE));
    BOOLEAN exists = TRUE;
    if (!Sysfile_open_at(&fs, s.dir_fd, name.c_str(), SYSFILE_READ, SYSFILE_MUST_EXIST, &exists)) {
        Sys_trace(0, "Tr [br-rff 0] %u\n", exists ? 1u : 0u);
        return BR_ERR_CANT_OPEN_FILE;
    }
    const uint32_t ra = br_ra_appid.load();
    void* buf = nullptr;
    size_t buf_len = 0;
    int result = 1;
    for (uint32_t round = 0;; ++round) {
        SYS_ASSERT(round <= BR_MAX_ROUNDS);
        int rc = Seri_deserialize_obj_from_file(&fs, &buf, &buf_len);
        if (rc < 0) {
            Sys_trace(0, "Tr [br-rff 1]\n");
            result = BR_ERR_CANT_RESTORE_OBJ;
            break;
        }
        if (rc == 0)
            continue;
        if (buf == nullptr)
            break;
        const SERI_OBJ* rec = static_cast<const SERI_OBJ*>(buf);
        switch (Br_restore_select(rec, app_id, pquery, ra)) {
        case Br_select::depy_counted:
            Br_count(&BR_STATS::num_depy_objs_successful);
            break;
        case Br_select::depy_skipped:
            Br_count(&BR_STATS::num_depy_objs_skipped);
            break;
        case Br_select::name_skipped:
            Br_count(&BR_STATS::num_name_objs_skipped);
            break;
        case Br_select::user_skipped:
            Br_count(&BR_STATS::num_user_objs_skipped);
            break;
        case Br_select::put: {
            Br_put put;
            if (!Br_record_to_put(rec, ra, &put)) {
                Sys_trace(0, "Tr [br-rff 4] %u\n", rec->key.app_id);
                result = BR_ERR_CANT_RESTORE_OBJ;
                break;
            }
            if (put.is_chunk || (put.key.app_id == ra))
                Sys_trace(6, "Br_restore_from_file: restoring an RA %s obj for partition %d\n",
                          put.is_chunk ? "chunk" : "support", int(put.key.obj_id.u32_comp[0]));
            rc = put_record(h, put, overwrite);
            if (rc != 1) {
                Sys_trace(0, "Tr [br-rpois 0] %d\n", rc);
                Sys_trace(0, "Tr [br-rff 2]\n");
                Br_count_failed();
                result = BR_ERR_CANT_RESTORE_OBJ;
                break;
            }
            Br_count(Br_class_of_record_key(rec->key.app_id, ra) == Br_class::name
                         ? &BR_STATS::num_name_objs_successful
                         : &BR_STATS::num_user_objs_successful);
            break;
        }
        }
        if (result != 1 || Br_host_status() != BR_STATUS_OK)
            break;
    }
    if (buf != nullptr)
        Sys_free(buf);
    if (!Sysfile_close(&fs)) {
        Sys_trace(0, "Tr [br-rff 3]\n");
        if (result == 1)
            result = BR_ERR_CANT_CLOSE_FILE;
    }
    return result;
}
