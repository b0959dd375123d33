// storlib store, update and remove: the put family over one routine (argument checks, request type 37
// with its parameter bits, extended-data header, index record, data and blocks written straight from the
// caller's buffers, result mapping) and the remove request (type 4).
#include <cstring>

#include "client/query.h"
#include "client/storlib_int.h"

namespace {

constexpr ULONG kTimeoutGranShift = 28;
constexpr ULONG kTimeoutValueMask = 0x0FFFFFFF;

bool parent_valid(const VESK_OBJKEY& k) {
    return !VESK_OBJKEY_IS_NULL(k) && k.app_id < MGTI_APPID_TEST;
}

// Reads the fields of a parameter record that the put may read: the older record is a prefix of the
// extended one, and the fields past it are read only when the record says it has them.
struct Params {
    bool given = false;
    VESKLIB_OBJ_PARAMS_EXT p{};
};

Params read_params(const void* pparams, ULONG put_flags) {
    Params r;
    if (pparams == nullptr)
        return r;
    r.given = true;
    std::memcpy(&r.p, pparams, sizeof(VESKLIB_OBJ_PARAMS));
    if (r.p.params_ver != 0 || (put_flags & VESKLIB_PUT_OPT_400))
        std::memcpy(&r.p, pparams, sizeof(VESKLIB_OBJ_PARAMS_EXT));
    return r;
}

} // namespace

bool Vesklib_timeout_valid(ULONG word) {
    ULONG gran = word >> kTimeoutGranShift, value = word & kTimeoutValueMask;
    if (gran == MGTI_TIMEOUT_GRAN_MINUTES)
        return value <= VESKLIB_MAX_TIMEOUT_MINUTES;
    if (gran == MGTI_TIMEOUT_GRAN_SECONDS)
        return value <= VESKLIB_MAX_TIMEOUT_SECONDS;
    return false;
}

bool Vesklib_index_specs_in_place(const VESK_OBJ_METADATA* pmetadata) {
    for (uint16_t i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
        if (pmetadata->index_spec[i].index != i)
            return false;
    return true;
}

// The common routine of the put family.
int Vesklib_put_obj_opt_int(VESKLIB_HANDLE hdl, ULONG lock_tkt, VESKLIB_COOKIE cookie, const void* data,
                            ULONG data_len, ULONG param3, VESK_OBJKEY key, ULONG aux_param1, ULONG flags,
                            const void* pparams, const VESK_OBJ_METADATA* pmetadata, ULONG* pstatus,
                            ULONG* pversion) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    uint64_t t_start = Vesklib_stats_start();
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    rc = Vesklib_check_key(&key);
    if (rc != 1)
        return rc;
    if ((data_len != 0 && data == nullptr) || data_len > VESKLIB_MAX_DATA_LEN)
        return VESKLIB_ERR_BAD_ARGS;
    if (pmetadata != nullptr && !Vesklib_index_specs_in_place(pmetadata))
        return VESKLIB_ERR_BAD_ARGS;
    if (key.app_id == VESKLIB_APPID_INLINE_RESULTS) {
        // Inline invocation results stay in the process with the invocation of their context until the
        // invocation completes. The key comes from the caller: a wrong marker or context is a bad argument.
        if (key.obj_id.u32_comp[0] != MGTI_OBJID_INLINE_RESULTS ||
            key.obj_id.u32_comp[1] >= VESKLIB_DEF_MAX_INVDSCS)
            return VESKLIB_ERR_BAD_ARGS;
        VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(key.obj_id.u32_comp[1]);
        if (pi == nullptr || !pi->in_use)
            return VESKLIB_ERR_BAD_ARGS;
        // The previous results go first: a put that fails for memory must not leave them to be sent as
        // this invocation's results.
        Sys_free(pi->presults_data);
        pi->presults_data = nullptr;
        pi->results_data_len = 0;
        if (data_len != 0) {
            void* copy = Sys_malloc(data_len, VESKLIB_ORIGIN_INLINE_RESULTS);
            if (copy == nullptr)
                return VESKLIB_ERR_NO_MEMORY;
            std::memcpy(copy, data, data_len);
            pi->presults_data = copy;
            pi->results_data_len = data_len;
        }
        return 1;
    }
    Params prm = read_params(pparams, flags);
    ULONG nvalid_parents = 0;
    if (prm.given) {
        if (!Vesklib_timeout_valid(prm.p.timeout))
            return VESKLIB_ERR_BAD_ARGS;
        ULONG np = prm.p.num_parents < 2 ? prm.p.num_parents : 2;
        for (ULONG i = 0; i < np; ++i) {
            if (!parent_valid(prm.p.parent_list[i]))
                return VESKLIB_ERR_BAD_ARGS;
            ++nvalid_parents;
        }
        if (prm.p.params_ver != 0 && prm.p.backstore_mode != 0 && prm.p.backstore_timeout > 65535)
            return VESKLIB_ERR_BAD_ARGS;
        if (prm.p.params_ver == 2 && (prm.p.coherency_timeout > 65535 || prm.p.coherency_policy > 2))
            return VESKLIB_ERR_BAD_ARGS;
    }
    // Flag rules.
    bool create = flags & VESKLIB_PUT_CREATE, update = flags & VESKLIB_PUT_UPDATE;
    bool lock_on_create = flags & VESKLIB_PUT_LOCK_ON_CREATE,
         locked_update = flags & VESKLIB_PUT_LOCKED_UPDATE;
    bool unlock = flags & VESKLIB_PUT_UNLOCK, check_version = flags & VESKLIB_PUT_CHECK_VERSION;
    if (create && update)
        return VESKLIB_ERR_BAD_ARGS;
    if (unlock && lock_on_create)
        return VESKLIB_ERR_BAD_ARGS;
    if (lock_on_create && !create)
        return VESKLIB_ERR_BAD_ARGS;
    if (locked_update && (!update || !Vesklib_tkt_valid(lock_tkt)))
        return VESKLIB_ERR_BAD_ARGS;
    if (unlock && (!update || !locked_update))
        return VESKLIB_ERR_BAD_ARGS;
    if (check_version && ((flags & (VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE |
                                    VESKLIB_PUT_LOCKED_UPDATE | VESKLIB_PUT_UNLOCK)) ||
                          pversion == nullptr))
        return VESKLIB_ERR_BAD_ARGS;
    if ((flags & VESKLIB_PUT_OPT_400) && !vesklib.ignore_key_appid)
        return VESKLIB_ERR_BAD_ARGS;
    if ((flags & VESKLIB_PUT_OPT_200) && !prm.given)
        return VESKLIB_ERR_BAD_ARGS;

    // Extended data.
    const void* obj_data = data;
    ULONG obj_len = data_len;
    CLMSG_EXTDATA_HDR ext{};
    const void* blk_ptr[VESKLIB_MAX_DATA_BLOCKS] = {};
    ULONG blk_len[VESKLIB_MAX_DATA_BLOCKS] = {};
    ULONG nblocks = 0;
    if (flags & VESKLIB_PUT_EXTDATA) {
        if (data == nullptr ||
            (data_len != sizeof(VESKLIB_EXTDATA_DESCR) && data_len != sizeof(VESKLIB_EXTDATA_DESCR3)))
            return VESKLIB_ERR_BAD_ARGS;
        VESKLIB_EXTDATA_DESCR3 d{};
        std::memcpy(&d, data, data_len);
        ULONG room = data_len == sizeof(VESKLIB_EXTDATA_DESCR) ? 2 : VESKLIB_MAX_DATA_BLOCKS;
        obj_data = d.pobj_data;
        obj_len = d.obj_data_len;
        if ((obj_len != 0 && obj_data == nullptr) || obj_len > VESKLIB_MAX_DATA_LEN)
            return VESKLIB_ERR_BAD_ARGS;
        if (d.num_blocks > room)
            return VESKLIB_ERR_BAD_ARGS;
        nblocks = d.num_blocks;
        bool seen[MGTI_EXTDATA_MAX_TYPE + 1] = {};
        for (ULONG i = 0; i < nblocks; ++i) {
            const VESKLIB_BLOCK_DESCR& b = d.block_list[i];
            if (b.pdata == nullptr || b.data_len == 0 || b.data_type < 1 ||
                b.data_type > MGTI_EXTDATA_MAX_TYPE || seen[b.data_type])
                return VESKLIB_ERR_BAD_ARGS;
            seen[b.data_type] = true;
            if (b.data_type == MGTI_EXTDATA_KEYSTRING) {
                VESK_OBJKEY ksk = Vesklib_keystring_key(key);
                if (Vesklib_ksdsc_setup(b.pdata, b.data_len, &ksk) == nullptr)
                    Sys_trace(0, "Tr [stl-soeo]\n");
            }
            if (b.data_type == MGTI_EXTDATA_PROPSPEC) {
                if (!Query_is_blob_valid(1, b.pdata, b.data_len))
                    return VESKLIB_ERR_BAD_PROPERTIES;
            } else if (b.data_type == MGTI_EXTDATA_PARENTS) {
                if (b.data_len < sizeof(VESK_OBJKEY) || b.data_len % sizeof(VESK_OBJKEY) != 0 || !prm.given)
                    return VESKLIB_ERR_BAD_PARENTS;
                ULONG nkeys = b.data_len / sizeof(VESK_OBJKEY);
                if (nkeys + nvalid_parents != prm.p.num_parents)
                    return VESKLIB_ERR_BAD_PARENTS;
                for (ULONG k = 0; k < nkeys; ++k) {
                    VESK_OBJKEY pk;
                    std::memcpy(&pk, static_cast<const uint8_t*>(b.pdata) + k * sizeof(VESK_OBJKEY),
                                sizeof pk);
                    if (!parent_valid(pk))
                        return VESKLIB_ERR_BAD_PARENTS;
                }
            }
            ext.blocks[i].length = b.data_len;
            ext.blocks[i].type = b.data_type;
        }
        // Blocks follow the data in a fixed order whatever the caller's order: properties, key string,
        // parents.
        static constexpr ULONG kOrder[] = {MGTI_EXTDATA_PROPSPEC, MGTI_EXTDATA_KEYSTRING,
                                           MGTI_EXTDATA_PARENTS};
        ULONG out = 0;
        for (ULONG t : kOrder)
            for (ULONG i = 0; i < nblocks; ++i)
                if (d.block_list[i].data_type == t) {
                    blk_ptr[out] = d.block_list[i].pdata;
                    blk_len[out] = d.block_list[i].data_len;
                    ++out;
                }
    }

    // Request.
    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_PUT_REQ_MSG);
    ULONG p1 = 0;
    if (prm.given) {
        if (prm.p.params_ver != 0) {
            if (prm.p.backstore_mode == 1)
                p1 |= 0x1;
            if (prm.p.backstore_mode == 2)
                p1 |= 0x2;
            if (prm.p.immutable)
                p1 |= 0x4;
            if (prm.p.backstore_mode == 1 || prm.p.backstore_mode == 2)
                h.param2 = prm.p.backstore_timeout;
        }
        if (prm.p.absolute_timeout == 1)
            p1 |= 0x40;
        if (prm.p.absolute_timeout == 2)
            p1 |= 0x100000;
        if (prm.p.allow_lru)
            p1 |= 0x80;
        if (prm.p.allow_repl)
            p1 |= 0x100;
        if (prm.p.allow_remote)
            p1 |= 0x80000;
        p1 |= 0x8000;
        if (prm.p.params_ver == 2) {
            if (prm.p.coherency_policy == 1)
                p1 |= 0x10000;
            if (prm.p.coherency_policy == 2)
                p1 |= 0x20000;
            h.param4 = prm.p.coherency_timeout;
            h.param5 = prm.p.takeover_count;
        }
        h.ret_code = int32_t(prm.p.timeout);
        if (prm.p.num_parents >= 1)
            h.aux_key = prm.p.parent_list[0];
        if (prm.p.num_parents >= 2)
            h.key2 = prm.p.parent_list[1];
        if ((flags & VESKLIB_PUT_OPT_200) && prm.p.absolute_timeout == 1)
            p1 |= 0x800000;
    } else if (aux_param1 != 0) {
        p1 |= 0x100;
    }
    if (!create && !update)
        p1 |= 0x8;
    if (pmetadata != nullptr)
        p1 |= 0x10;
    if (Vesklib_write_through_bit(key.app_id))
        p1 |= 0x20;
    if (update)
        p1 |= 0x200;
    if (lock_on_create)
        p1 |= 0x400;
    if (locked_update)
        p1 |= 0x800;
    if (unlock)
        p1 |= 0x1000;
    if (check_version) {
        p1 |= 0x2000;
        h.param2 = *pversion;
    }
    if (nblocks != 0)
        p1 |= 0x4000;
    if (flags & VESKLIB_PUT_OPT_80)
        p1 |= 0x200000;
    if (flags & VESKLIB_PUT_OPT_100)
        p1 |= 0x400000;
    if (flags & VESKLIB_PUT_OPT_400) {
        p1 |= 0x2000000;
        h.param6 = prm.p.reserved2;
    }
    h.aux_param1 = aux_param1;
    h.param1 = p1;
    h.param3 = param3;
    h.key = key;
    h.data_len = obj_len;
    ULONG sent_tkt = 0;
    if (locked_update)
        sent_tkt = lock_tkt;
    else if (lock_on_create)
        sent_tkt = Vesklib_make_lock_tkt();
    h.lock_tkt = sent_tkt;
    h.auth_tkt = Vesklib_auth_get_tkt(key.app_id, ph);
    h.cookie = uint64_t(cookie);

    ULONG body = 0;
    if (nblocks != 0) {
        ext.code = CLMSG_EXTHDR_CODE;
        ext.num_blocks = nblocks;
        Vesklib_req_add(&rq, &ext, Clmsg_extdata_hdr_len(nblocks));
        body += Clmsg_extdata_hdr_len(nblocks);
    }
    if (pmetadata != nullptr) {
        Vesklib_req_add(&rq, pmetadata, sizeof *pmetadata);
        body += sizeof *pmetadata;
    }
    Vesklib_req_add(&rq, obj_data, obj_len);
    body += obj_len;
    for (ULONG i = 0; i < nblocks; ++i) {
        Vesklib_req_add(&rq, blk_ptr[i], blk_len[i]);
        body += blk_len[i];
    }
    h.body_len = body;
    rq.has_key = true;
    rq.not_ready_wait = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;

    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    const CLMSG_HDR& r = rq.rpy;
    bool gwy_changed = vesklib.is_remcli && r.param2 != rq.gwy_id_at_start;
    Vesklib_stats_add(gwy_changed ? VESKLIB_STATS_PUT1 : VESKLIB_STATS_PUT0, t_start, body);
    int32_t code = r.ret_code;
    // A granted lock ticket may carry the partition layer's upper bits, so it can read as a negative number.
    bool granted_tkt = lock_on_create && (ULONG(code) & 0x00FFFFFF) == (sent_tkt & 0x00FFFFFF);
    if (code < 1 && !granted_tkt) {
        int mapped = 0;
        switch (code) {
        case CLMSG_FAILED:
        case CLMSG_LOCKED:
        case CLMSG_NO_MEMORY:
        case CLMSG_NOT_FOUND:
        case CLMSG_TIMEOUT:
        case CLMSG_VERSION_MISMATCH:
        case CLMSG_EXISTS:
        case CLMSG_NOT_AUTHORIZED:
        case CLMSG_NO_REMOTE_STORE:
        case CLMSG_NO_LOCAL_NAME:
            mapped = Clmsg_map_ret_code(code);
            break;
        default:
            Sys_trace(0, "Tr [stl-p 0] %d\n", code);
            return Vesklib_req_protocol_error(ph, &r, "p 1", VESKLIB_ERR_OP_FAILED);
        }
        Vesklib_req_finish(ph, &r);
        return mapped;
    }
    ULONG status = gwy_changed ? VESKLIB_PUT_STATUS_GWY_CHANGED : 0;
    int result = code;
    if (granted_tkt) {
        Vesklib_req_finish(ph, &r);
        if (pversion != nullptr)
            *pversion = r.param1;
        if (pstatus != nullptr)
            *pstatus = status | VESKLIB_PUT_STATUS_CREATED;
        return result;
    }
    if (result >= 6 && result <= 8) {
        status |= VESKLIB_PUT_STATUS_REMOTE_FORM;
        result -= 5;
    }
    if (update) {
        status |= VESKLIB_PUT_STATUS_UPDATED;
    } else if (create) {
        status |= VESKLIB_PUT_STATUS_CREATED;
    } else if (result == 2) {
        status |= VESKLIB_PUT_STATUS_CREATED;
        result = 1;
    } else if (result == 3) {
        status |= VESKLIB_PUT_STATUS_UPDATED;
        result = 1;
    } else {
        // A create-or-replace is answered created (2) or replaced (3); anything else is the server's fault.
        return Vesklib_req_protocol_error(ph, &r, "p 2", VESKLIB_ERR_OP_FAILED);
    }
    Vesklib_req_finish(ph, &r);
    if (pversion != nullptr)
        *pversion = r.param1;
    if (pstatus != nullptr)
        *pstatus = status;
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Public put family
// ---------------------------------------------------------------------------------------------------------

namespace {

ULONG string_flag(const VESK_OBJKEY& key) {
    return (key.flags & VESK_OBJKEY_FLAG_STRING) ? VESKLIB_PUT_EXTDATA : 0;
}

VESKLIB_OBJ_PARAMS older_record(ULONG timeout) {
    VESKLIB_OBJ_PARAMS p{};
    p.timeout = timeout;
    p.allow_repl = 1;
    return p;
}

} // namespace

extern "C" int Vesklib_store_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                 uint32_t data_len, uint32_t timeout, VESK_OBJKEY key) {
    VESKLIB_OBJ_PARAMS p = older_record(timeout);
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0,
                                   VESKLIB_PUT_CREATE | string_flag(key), &p, nullptr, nullptr, nullptr);
}

extern "C" int Vesklib_store_obj_ext(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                     uint32_t data_len, const void* params, VESK_OBJKEY key) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0,
                                   VESKLIB_PUT_CREATE | string_flag(key), params, nullptr, nullptr, nullptr);
}

extern "C" int Vesklib_store_obj_ext_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                         uint32_t data_len, const void* params, uint32_t* pversion,
                                         VESK_OBJKEY key) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0,
                                   VESKLIB_PUT_CREATE | string_flag(key), params, nullptr, nullptr, pversion);
}

extern "C" int Vesklib_update_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                  uint32_t data_len, VESK_OBJKEY key) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0, VESKLIB_PUT_UPDATE, nullptr,
                                   nullptr, nullptr, nullptr);
}

extern "C" int Vesklib_update_obj_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                      uint32_t data_len, uint32_t* pversion, VESK_OBJKEY key) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0, VESKLIB_PUT_UPDATE, nullptr,
                                   nullptr, nullptr, pversion);
}

extern "C" int Vesklib_store_and_lock_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                          uint32_t data_len, uint32_t timeout, VESK_OBJKEY key) {
    VESKLIB_OBJ_PARAMS p = older_record(timeout);
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0,
                                   VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE | string_flag(key), &p,
                                   nullptr, nullptr, nullptr);
}

extern "C" int Vesklib_store_and_lock_obj_ext(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                              uint32_t data_len, const void* params, VESK_OBJKEY key) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0,
                                   VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE | string_flag(key), params,
                                   nullptr, nullptr, nullptr);
}

extern "C" int Vesklib_store_and_lock_obj_ext_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                                  uint32_t data_len, const void* params, uint32_t* pversion,
                                                  VESK_OBJKEY key) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, 0, key, 0,
                                   VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE | string_flag(key), params,
                                   nullptr, nullptr, pversion);
}

extern "C" int Vesklib_update_locked_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                         VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                                         VESK_OBJKEY key) {
    ULONG flags = VESKLIB_PUT_UPDATE | VESKLIB_PUT_LOCKED_UPDATE | (unlock ? VESKLIB_PUT_UNLOCK : 0);
    return Vesklib_put_obj_opt_int(hdl, lock_tkt, cookie, data, data_len, 0, key, 0, flags, nullptr, nullptr,
                                   nullptr, nullptr);
}

extern "C" int Vesklib_update_locked_obj_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                             VESKLIB_COOKIE cookie, const void* data, uint32_t data_len,
                                             VESK_OBJKEY key, uint32_t* pversion) {
    ULONG flags = VESKLIB_PUT_UPDATE | VESKLIB_PUT_LOCKED_UPDATE | (unlock ? VESKLIB_PUT_UNLOCK : 0);
    return Vesklib_put_obj_opt_int(hdl, lock_tkt, cookie, data, data_len, 0, key, 0, flags, nullptr, nullptr,
                                   nullptr, pversion);
}

extern "C" int Vesklib_put_obj_ext_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                       const void* data, uint32_t data_len, uint32_t flags, VESK_OBJKEY key,
                                       const void* params, const VESK_OBJ_METADATA* pmetadata,
                                       uint32_t* pstatus, uint32_t* pversion) {
    return Vesklib_put_obj_opt_int(hdl, lock_tkt, cookie, data, data_len, 0, key, 0, flags, params, pmetadata,
                                   pstatus, pversion);
}

extern "C" int Vesklib_put_obj_cmap(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, const void* data,
                                    uint32_t data_len, uint32_t param3, uint32_t aux_param1, VESK_OBJKEY key,
                                    uint32_t flags, uint32_t* pstatus, uint32_t* pversion) {
    return Vesklib_put_obj_opt_int(hdl, 0, cookie, data, data_len, param3, key, aux_param1, flags, nullptr,
                                   nullptr, pstatus, pversion);
}

// ---------------------------------------------------------------------------------------------------------
// Remove
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_remove_obj_ext(VESKLIB_HANDLE hdl, uint32_t options, uint32_t param2,
                                      VESKLIB_COOKIE cookie, VESK_OBJKEY key) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl_key(hdl, &key, &ph);
    if (rc != 1)
        return rc;
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_REMOVE_REQ_MSG);
    rq.hdr.param1 = (options & 0x2) | (Vesklib_write_through_bit(key.app_id) ? 0x20 : 0);
    rq.hdr.param2 = param2;
    rq.hdr.key = key;
    rq.hdr.auth_tkt = Vesklib_auth_get_tkt(key.app_id, ph);
    rq.hdr.cookie = uint64_t(cookie);
    rq.has_key = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    return Vesklib_req_finish_mapped(ph, &rq.rpy);
}

extern "C" int Vesklib_remove_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, VESK_OBJKEY key) {
    return Vesklib_remove_obj_ext(hdl, 0, 0, cookie, key);
}
