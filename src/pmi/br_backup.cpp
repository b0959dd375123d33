// br_backup: the backup of one object on an invocation worker thread. The object's key, metadata, key
// string, property specification and data (with its parent keys beyond the two of the metadata) become one
// record of this host's current backup file; an object of the Redis-protocol support brings the chain of its
// chunk objects, one record each. Records are built outside the file lock; the lock covers only the choice
// of file (a new one when a record would take the current one past the maximum length) and the write, and
// it decides whether the operation still runs on this host: a record read before a cancel, an error or the
// operation's end never reopens a file after the clean-up removed this host's files.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/seri.h"
#include "pmi/br_int.h"

namespace {

BR_WORKER_STATE& st() {
    SYS_ASSERT(br_worker_state.code == BR_WORKER_STATE_CODE);
    return br_worker_state;
}

// Reads what a read left waiting on the handle into *out (len bytes).
int fetch(VESKLIB_HANDLE h, uint32_t len, std::vector<uint8_t>* out) {
    out->clear();
    if (len == 0)
        return 1;
    try {
        out->resize(len);
    } catch (...) {
        Vesklib_flush_read_data(h);
        return BR_ERR_LOW_MEMORY;
    }
    return Vesklib_get_read_data(h, out->data(), len);
}

int read_keystring(VESKLIB_HANDLE h, const VESK_OBJKEY& key, std::vector<uint8_t>* out) {
    uint32_t len = 0;
    int rc = Vesklib_read_keystring(h, 0, &len, key);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rgk 0] %d\n", rc);
        return rc;
    }
    rc = fetch(h, len, out);
    if (rc != 1)
        Sys_trace(0, rc == BR_ERR_LOW_MEMORY ? "Tr [br-rgk 1]\n" : "Tr [br-rgk 2] %d\n", rc);
    return rc;
}

// The metadata and, beyond its two parents, the further parent keys (all of them are kept).
int read_metadata(VESKLIB_HANDLE h, const VESK_OBJKEY& key, VESK_OBJ_METADATA* pmd,
                  std::vector<uint8_t>* pparents) {
    uint32_t len = 0;
    pparents->clear();
    int rc = Vesklib_read_metadata(h, 0, 0, 0, &len, key);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rgm 0] %d\n", rc);
        return rc;
    }
    if (len < sizeof *pmd) {
        Sys_trace(0, "Tr [br-rgm 1] %d\n", int(len));
        if (len != 0)
            Vesklib_flush_read_data(h);
        return VESKLIB_ERR_OP_FAILED;
    }
    if ((rc = Vesklib_get_read_data(h, pmd, sizeof *pmd)) != 1) {
        Sys_trace(0, "Tr [br-rgm 2] %d\n", rc);
        return rc;
    }
    const uint32_t rest = len - uint32_t(sizeof *pmd);
    const uint32_t want = pmd->num_parents > 2 ? (uint32_t(pmd->num_parents) - 2u) * BR_PARENT_KEY_LEN : 0u;
    if (rest != want) {
        Sys_trace(0, "Tr [br-rgm 3] %d\n", int(rest));
        if (rest != 0)
            Vesklib_flush_read_data(h);
        return VESKLIB_ERR_OP_FAILED;
    }
    if (rest != 0 && (rc = fetch(h, rest, pparents)) != 1) {
        Sys_trace(0, "Tr [br-rgm 2] %d\n", rc);
        return rc;
    }
    return 1;
}

// Chooses the file for a record of len bytes; called under lock_file.
bool get_open_file(BR_WORKER_STATE& s, uint64_t len) {
    const bool due = s.params.use_max_file_len != 0 && s.file_len_written != 0 &&
                     s.file_len_written + len > s.params.max_file_len;
    if (!due && Sysfile_is_open(&s.file_state))
        return true;
    if (Sysfile_is_open(&s.file_state)) {
        if (!Sysfile_close(&s.file_state)) {
            Sys_trace(0, "Tr [br-bgof 0]\n");
            return false;
        }
        Br_count(&BR_STATS::num_files_successful);
    } else {
        Sys_trace(0, "Tr [br-bgof 1]\n");
    }
    s.file_sequence_num++;
    if (!Br_backup_init_file()) {
        Sys_trace(0, "Tr [br-bgof 2]\n");
        return false;
    }
    if (!Br_backup_create_file()) {
        Sys_trace(0, "Tr [br-bgof 3]\n");
        return false;
    }
    return true;
}

} // namespace

Br_write Br_backup_write_record(const SERI_OBJ& rec) {
    BR_WORKER_STATE& s = st();
    const uint64_t len = Seri_get_obj_len(&rec);
    {
        std::lock_guard<std::mutex> g(s.slock_file);
        SYS_ASSERT(s.num_writers + 1 != 0);
        s.num_writers++;
    }
    Br_write result = Br_write::written;
    {
        std::lock_guard<std::mutex> g(s.lock_file);
        if (Br_host_status() != BR_STATUS_OK) {
            // The operation failed, was cancelled or ended on this host while this object was being read:
            // its files are closed and removed (or are about to be), so no record, and no new file, may
            // follow them. Decided under the file lock, which the removal takes too.
            result = Br_write::ended;
        } else if (!get_open_file(s, len)) {
            Sys_trace(0, "Tr [br-bwotf 0]\n");
            result = Br_write::failed;
        } else if (Seri_serialize_obj_to_file(&s.file_state, &rec) == 1) {
            s.file_len_written += len;
        } else {
            // A partial record would end the file for a restore: the file is closed and the next record
            // begins the next one.
            Sys_trace(0, "Tr [br-bwotf 1]\n");
            if (!Sysfile_close(&s.file_state))
                Sys_trace(0, "Tr [br-bwotf 2]\n");
            result = Br_write::failed;
        }
        Sys_trace(6, "Br_backup_write_obj_to_file: m %llu w %llu\n",
                  (unsigned long long)s.params.max_file_len, (unsigned long long)s.file_len_written);
    }
    std::lock_guard<std::mutex> g(s.slock_file);
    SYS_ASSERT(s.num_writers > 0);
    s.num_writers--;
    return result;
}

namespace {

// The chain of chunk objects of a Redis-protocol support object, one record each. failed when the chain
// could not be read to its end or a record could not be written: the object is then not backed up whole;
// ended when the operation ended on this host meanwhile.
Br_write backup_ra_chain(VESKLIB_HANDLE h, const VESK_OBJKEY& support) {
    VESK_OBJKEY k = support;
    k.obj_id.u32_comp[1] = BR_RA_TYPE_CHUNK;
    uint32_t seq = BR_RA_FIRST_SEQNO;
    uint64_t pkd = 0;
    const uint32_t part = support.obj_id.u32_comp[0];
    for (uint32_t round = 0;; ++round) {
        if (round > BR_MAX_ROUNDS)
            return Br_write::failed;
        k.obj_id.u32_comp[2] = seq;
        k.ext_obj_id.u64_comp[0] = pkd;
        uint32_t len = 0;
        int rc = Vesklib_read_obj(h, 0, &len, k);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-rra 0 %d\n", rc);
            return Br_write::failed;
        }
        if (len == 0) {
            Sys_trace(0, "Tr [br-rra 1\n");
            return Br_write::failed;
        }
        std::vector<uint8_t> chunk;
        if ((rc = fetch(h, len, &chunk)) != 1) {
            Sys_trace(0, rc == BR_ERR_LOW_MEMORY ? "Tr [br-rra 2\n" : "Tr [br-rra 3 %d\n", rc);
            return Br_write::failed;
        }
        uint32_t code = 0, next_seq = 0;
        uint64_t next_pkd = 0;
        // The chunk is a store object any client could have written: its header is checked, not assumed.
        if (chunk.size() < 24 || (std::memcpy(&code, chunk.data(), 4), code != BR_RA_CHKHDR_CODE)) {
            Sys_trace(0, "Tr [br-rra 4] %u\n", unsigned(chunk.size()));
            return Br_write::failed;
        }
        std::memcpy(&next_seq, chunk.data() + 12, 4);
        std::memcpy(&next_pkd, chunk.data() + 16, 8);
        Sys_trace(6,
                  "Br_backup_obj: RA chunk obj for partition %d read with next seqno %d next pkd NULL %d\n",
                  int(part), int(next_seq), next_pkd == 0 ? 1 : 0);
        SERI_OBJ rec{};
        rec.key_len = sizeof(VESK_OBJKEY);
        rec.key = k;
        rec.data_len = uint32_t(chunk.size());
        rec.portp_data.p = chunk.data();
        const Br_write w = Br_backup_write_record(rec);
        if (w != Br_write::written) {
            if (w == Br_write::failed)
                Sys_trace(0, "Tr [br-bo 7]\n");
            return w;
        }
        Br_count(&BR_STATS::num_user_objs_successful);
        if (next_pkd == 0)
            return Br_write::written;
        seq = next_seq;
        pkd = next_pkd;
    }
}

} // namespace

bool Br_backup_init_file() {
    BR_WORKER_STATE& s = st();
    s.file_len_written = 0;
    Sys_trace(6, "Br_backup_init_file: m %llu w %llu\n", (unsigned long long)s.params.max_file_len, 0ull);
    s.file_name = Br_backup_file_name(s.file_name_base, s.host_addr_a, s.file_sequence_num);
    const std::string path = s.backup_dir_path + s.file_name;
    if (path.size() >= SYSFILE_MAX_PATH_LEN || s.file_name.size() >= SYSFILE_MAX_PATH_LEN)
        return false;
    Sysfile_clear_state(&s.file_state);
    return Sysfile_init_state(&s.file_state, path.c_str(), TRUE) == TRUE;
}

bool Br_backup_create_file() {
    BR_WORKER_STATE& s = st();
    if (!Sysfile_open_at(&s.file_state, s.dir_fd, s.file_name.c_str(), SYSFILE_WRITE_APPEND,
                         SYSFILE_MUST_NOT_EXIST, nullptr))
        return false;
    s.created_files.push_back(s.file_name);
    return true;
}

bool Br_backup_obj(const void* pdata, uint32_t len) {
    SYS_ASSERT(pdata != nullptr || len == 0);
    BR_WORKER_STATE& s = st();
    SERI_OBJ rec{};
    rec.key_len = sizeof(VESK_OBJKEY);
    rec.metadata_len = sizeof(VESK_OBJ_METADATA);
    int rc = Veskpmi_get_key(&rec.key);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-bo 0] %d\n", rc);
        return false;
    }
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(rec.key));
    const uint32_t ra = br_ra_appid.load();
    const Br_class cls = Br_class_of_eval_key(rec.key.app_id, ra);
    Sys_trace(6, "Br backup: got obj: is_user %d is_ra %d is_name_obj %d\n", cls == Br_class::user,
              cls == Br_class::ra, cls == Br_class::name);
    if (cls == Br_class::depy || cls == Br_class::internal)
        return true;
    if (cls == Br_class::other)
        Sys_trace(0, "Tr [br-bo 1] %d\n", int(rec.key.app_id));
    if (cls == Br_class::ra &&
        ((rec.key.flags & VESK_OBJKEY_FLAG_PARTNO) == 0 || rec.key.obj_id.u32_comp[0] >= BR_MAX_NPART ||
         rec.key.obj_id.u32_comp[1] != BR_RA_TYPE_SUPPORT)) {
        Sys_trace(0, "Tr [br-bo 8] %u\n", rec.key.obj_id.u32_comp[1]);
        return true; // a chunk is backed up with its support object's chain, not on its own
    }
    const int idx = Veskpmi_get_worker_thread_index();
    if (idx < 0 || uint32_t(idx) >= s.hdls.size()) {
        Sys_trace(0, "Tr [br-bo 2] %d\n", idx);
        return false;
    }
    const VESKLIB_HANDLE h = s.hdls[size_t(idx)];
    SYS_ASSERT(h != VESKLIB_NULL_HANDLE);
    if ((rc = Vesklib_handle_ready(h)) != 1) {
        Sys_trace(0, "Tr [br-bo 3] %u %d\n", h, rc);
        return false;
    }
    std::vector<uint8_t> ks, ps, parents;
    if (cls == Br_class::user) {
        VESK_OBJKEY plain = rec.key;
        plain.app_id &= 0x8FFFFFFFu;
        if ((plain.flags & VESK_OBJKEY_FLAG_STRING) != 0 && (rc = read_keystring(h, plain, &ks)) != 1) {
            if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
                return true; // removed since its evaluation began
            Sys_trace(0, "Tr [br-bo 4] %d\n", rc);
            return false;
        }
        VESK_OBJKEY pk = plain;
        pk.app_id |= 0x90000000u;
        rc = Br_read_get_lock_obj(h, pk, false, true, nullptr, &ps);
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND) {
            Sys_trace(0, "Tr [br-rgps 0] %d\n", rc);
            Sys_trace(0, "Tr [br-bo 5] %d\n", rc);
            return false;
        }
    }
    // The metadata read keeps the read mark, so that the backup leaves sliding timeouts alone.
    if ((rc = read_metadata(h, rec.key, &rec.metadata, &parents)) != 1) {
        if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
            return true;
        Sys_trace(0, "Tr [br-bo 6] %d\n", rc);
        return false;
    }
    if (cls == Br_class::user)
        rec.key.app_id &= 0x8FFFFFFFu;
    // The object's data and its further parent keys share the data part; parents_len tells them apart.
    std::vector<uint8_t> body;
    const void* pbody = pdata;
    uint32_t body_len = len;
    if (!parents.empty()) {
        body.assign(static_cast<const uint8_t*>(pdata), static_cast<const uint8_t*>(pdata) + len);
        body.insert(body.end(), parents.begin(), parents.end());
        pbody = body.data();
        body_len = uint32_t(body.size());
        rec.parents_len = uint32_t(parents.size());
    }
    rec.data_len = body_len;
    rec.portp_data.p = body_len != 0 ? const_cast<void*>(pbody) : nullptr;
    rec.keystring_len = uint32_t(ks.size());
    rec.portp_keystring.p = ks.empty() ? nullptr : ks.data();
    rec.prop_spec_len = uint32_t(ps.size());
    rec.portp_prop_spec.p = ps.empty() ? nullptr : ps.data();
    Sys_trace(6, "Br_backup_obj: is_ra %d type %d sz metadata %d ks %d prop %d data %d\n",
              cls == Br_class::ra, int(rec.key.obj_id.u32_comp[1]), int(rec.metadata_len),
              int(rec.keystring_len), int(rec.prop_spec_len), int(rec.data_len));
    const Br_write w = Br_backup_write_record(rec);
    if (w == Br_write::ended)
        return true; // nothing of this host's part is kept: there is nothing to count or to fail
    if (w == Br_write::failed) {
        Sys_trace(0, "Tr [br-bo 7]\n");
        return false;
    }
    Br_count(cls == Br_class::name ? &BR_STATS::num_name_objs_successful
                                   : &BR_STATS::num_user_objs_successful);
    if (cls != Br_class::ra)
        return true;
    Sys_trace(6, "Br_backup_obj: we have read an RA support obj for partition %d\n",
              int(rec.key.obj_id.u32_comp[0]));
    const Br_write chain = backup_ra_chain(h, rec.key);
    if (chain == Br_write::ended)
        return true;
    if (chain == Br_write::failed) {
        // The support object is not whole in the backup: it counts as failed, and the backup fails.
        Sys_trace(0,
                  "Backup/restore worker: Warning: the Redis-protocol data of partition %u could not be "
                  "backed up.\n",
                  rec.key.obj_id.u32_comp[0]);
        Br_count_failed();
        return false;
    }
    return true;
}
