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

// Inline invocation results stay in the process with the invocation of their context until the invocation
// completes. The key comes from the caller: a wrong marker or context is a bad argument.
int put_inline_results(const VESK_OBJKEY& key, const void* data, ULONG data_len) {
    if (key.obj_id.u32_comp[0] != MGTI_OBJID_INLINE_RESULTS ||
        key.obj_id.u32_comp[1] >= VESKLIB_DEF_MAX_INVDSCS)
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(key.obj_id.u32_comp[1]);
    if (pi == nullptr || !pi->in_use)
        return VESKLIB_ERR_BAD_ARGS;
    // The previous results go first: a put that fails for memory must not leave them to be sent as this
    // invocation's results.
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

// The parameter record's checks; *nvalid_parents counts the parents it names itself. 1 or -ERR_BAD_ARGS.
int check_params(const Params& prm, ULONG* nvalid_parents) {
    *nvalid_parents = 0;
    if (!prm.given)
        return 1;
    if (!Vesklib_timeout_valid(prm.p.timeout))
        return VESKLIB_ERR_BAD_ARGS;
    ULONG np = prm.p.num_parents < 2 ? prm.p.num_parents : 2;
    for (ULONG i = 0; i < np; ++i) {
        if (!parent_valid(prm.p.parent_list[i]))
            return VESKLIB_ERR_BAD_ARGS;
        ++*nvalid_parents;
    }
    if (prm.p.params_ver != 0 && prm.p.backstore_mode != 0 && prm.p.backstore_timeout > 65535)
        return VESKLIB_ERR_BAD_ARGS;
    if (prm.p.params_ver == 2 && (prm.p.coherency_timeout > 65535 || prm.p.coherency_policy > 2))
        return VESKLIB_ERR_BAD_ARGS;
    return 1;
}

// The put's kind, from its flags.
struct Put_kind {
    bool create, update, lock_on_create, locked_update, unlock, check_version;
};

Put_kind kind_of(ULONG flags) {
    return {(flags & VESKLIB_PUT_CREATE) != 0,         (flags & VESKLIB_PUT_UPDATE) != 0,
            (flags & VESKLIB_PUT_LOCK_ON_CREATE) != 0, (flags & VESKLIB_PUT_LOCKED_UPDATE) != 0,
            (flags & VESKLIB_PUT_UNLOCK) != 0,         (flags & VESKLIB_PUT_CHECK_VERSION) != 0};
}

// The flag rules. 1 or -ERR_BAD_ARGS.
int check_flags(const Put_kind& k, ULONG flags, ULONG lock_tkt, const ULONG* pversion, const Params& prm) {
    if (k.create && k.update)
        return VESKLIB_ERR_BAD_ARGS;
    if (k.unlock && k.lock_on_create)
        return VESKLIB_ERR_BAD_ARGS;
    if (k.lock_on_create && !k.create)
        return VESKLIB_ERR_BAD_ARGS;
    if (k.locked_update && (!k.update || !Vesklib_tkt_valid(lock_tkt)))
        return VESKLIB_ERR_BAD_ARGS;
    if (k.unlock && (!k.update || !k.locked_update))
        return VESKLIB_ERR_BAD_ARGS;
    if (k.check_version && ((flags & (VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE |
                                      VESKLIB_PUT_LOCKED_UPDATE | VESKLIB_PUT_UNLOCK)) ||
                            pversion == nullptr))
        return VESKLIB_ERR_BAD_ARGS;
    if ((flags & VESKLIB_PUT_OPT_400) && !vesklib.ignore_key_appid)
        return VESKLIB_ERR_BAD_ARGS;
    if ((flags & VESKLIB_PUT_OPT_200) && !prm.given)
        return VESKLIB_ERR_BAD_ARGS;
    return 1;
}

// What the request carries after its header: the object's data and the extended-data blocks in wire order.
struct Put_body {
    const void* obj_data;
    ULONG obj_len;
    CLMSG_EXTDATA_HDR ext{};
    const void* blk_ptr[VESKLIB_MAX_DATA_BLOCKS] = {};
    ULONG blk_len[VESKLIB_MAX_DATA_BLOCKS] = {};
    ULONG nblocks = 0;
};

// One extended-data block: its type is known and given once, a property specification is valid, parent keys
// complete the parents the record names. A key string also goes to the key-string cache. 1 or an error.
int check_block(const VESKLIB_BLOCK_DESCR& b, const VESK_OBJKEY& key, const Params& prm, ULONG nvalid_parents,
                bool* seen) {
    if (b.pdata == nullptr || b.data_len == 0 || b.data_type < 1 || b.data_type > MGTI_EXTDATA_MAX_TYPE ||
        seen[b.data_type])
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
            std::memcpy(&pk, static_cast<const uint8_t*>(b.pdata) + k * sizeof(VESK_OBJKEY), sizeof pk);
            if (!parent_valid(pk))
                return VESKLIB_ERR_BAD_PARENTS;
        }
    }
    return 1;
}

// The extended-data descriptor the caller passes as data: the object's data and up to two (older
// descriptor) or VESKLIB_MAX_DATA_BLOCKS blocks. 1 or an error.
int read_extdata(const void* data, ULONG data_len, const VESK_OBJKEY& key, const Params& prm,
                 ULONG nvalid_parents, Put_body* body) {
    if (data == nullptr ||
        (data_len != sizeof(VESKLIB_EXTDATA_DESCR) && data_len != sizeof(VESKLIB_EXTDATA_DESCR3)))
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_EXTDATA_DESCR3 d{};
    std::memcpy(&d, data, data_len);
    ULONG room = data_len == sizeof(VESKLIB_EXTDATA_DESCR) ? 2 : VESKLIB_MAX_DATA_BLOCKS;
    body->obj_data = d.pobj_data;
    body->obj_len = d.obj_data_len;
    if ((body->obj_len != 0 && body->obj_data == nullptr) || body->obj_len > VESKLIB_MAX_DATA_LEN)
        return VESKLIB_ERR_BAD_ARGS;
    if (d.num_blocks > room)
        return VESKLIB_ERR_BAD_ARGS;
    body->nblocks = d.num_blocks;
    bool seen[MGTI_EXTDATA_MAX_TYPE + 1] = {};
    for (ULONG i = 0; i < body->nblocks; ++i) {
        const VESKLIB_BLOCK_DESCR& b = d.block_list[i];
        int rc = check_block(b, key, prm, nvalid_parents, seen);
        if (rc != 1)
            return rc;
        body->ext.blocks[i].length = b.data_len;
        body->ext.blocks[i].type = b.data_type;
    }
    // Blocks follow the data in a fixed order whatever the caller's order: properties, key string, parents.
    static constexpr ULONG kOrder[] = {MGTI_EXTDATA_PROPSPEC, MGTI_EXTDATA_KEYSTRING, MGTI_EXTDATA_PARENTS};
    ULONG out = 0;
    for (ULONG t : kOrder)
        for (ULONG i = 0; i < body->nblocks; ++i)
            if (d.block_list[i].data_type == t) {
                body->blk_ptr[out] = d.block_list[i].pdata;
                body->blk_len[out] = d.block_list[i].data_len;
                ++out;
            }
    return 1;
}

// The request bits and header fields the parameter record sets.
ULONG params_bits(const Params& prm, ULONG flags, ULONG aux_param1, CLMSG_HDR* h) {
    ULONG p1 = 0;
    if (!prm.given)
        return aux_param1 != 0 ? 0x100 : 0;
    if (prm.p.params_ver != 0) {
        if (prm.p.backstore_mode == 1)
            p1 |= 0x1;
        if (prm.p.backstore_mode == 2)
            p1 |= 0x2;
        if (prm.p.immutable)
            p1 |= 0x4;
        if (prm.p.backstore_mode == 1 || prm.p.backstore_mode == 2)
            h->param2 = prm.p.backstore_timeout;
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
        h->param4 = prm.p.coherency_timeout;
        h->param5 = prm.p.takeover_count;
    }
    h->ret_code = int32_t(prm.p.timeout);
    if (prm.p.num_parents >= 1)
        h->aux_key = prm.p.parent_list[0];
    if (prm.p.num_parents >= 2)
        h->key2 = prm.p.parent_list[1];
    if ((flags & VESKLIB_PUT_OPT_200) && prm.p.absolute_timeout == 1)
        p1 |= 0x800000;
    return p1;
}

// The request bits the put's kind and flags set.
ULONG kind_bits(const Put_kind& k, ULONG flags, const VESK_OBJKEY& key, bool metadata, ULONG nblocks,
                const ULONG* pversion, const Params& prm, CLMSG_HDR* h) {
    ULONG p1 = 0;
    if (!k.create && !k.update)
        p1 |= 0x8;
    if (metadata)
        p1 |= 0x10;
    if (Vesklib_write_through_bit(key.app_id))
        p1 |= 0x20;
    if (k.update)
        p1 |= 0x200;
    if (k.lock_on_create)
        p1 |= 0x400;
    if (k.locked_update)
        p1 |= 0x800;
    if (k.unlock)
        p1 |= 0x1000;
    if (k.check_version) {
        p1 |= 0x2000;
        h->param2 = *pversion;
    }
    if (nblocks != 0)
        p1 |= 0x4000;
    if (flags & VESKLIB_PUT_OPT_80)
        p1 |= 0x200000;
    if (flags & VESKLIB_PUT_OPT_100)
        p1 |= 0x400000;
    if (flags & VESKLIB_PUT_OPT_400) {
        p1 |= 0x2000000;
        h->param6 = prm.p.reserved2;
    }
    return p1;
}

// The body in wire order, written straight from the caller's buffers: extended-data header, index record,
// data, blocks. Returns its length.
ULONG add_body(VESKLIB_REQ* rq, Put_body* b, const VESK_OBJ_METADATA* pmetadata) {
    ULONG body = 0;
    if (b->nblocks != 0) {
        b->ext.code = CLMSG_EXTHDR_CODE;
        b->ext.num_blocks = b->nblocks;
        Vesklib_req_add(rq, &b->ext, Clmsg_extdata_hdr_len(b->nblocks));
        body += Clmsg_extdata_hdr_len(b->nblocks);
    }
    if (pmetadata != nullptr) {
        Vesklib_req_add(rq, pmetadata, sizeof *pmetadata);
        body += sizeof *pmetadata;
    }
    Vesklib_req_add(rq, b->obj_data, b->obj_len);
    body += b->obj_len;
    for (ULONG i = 0; i < b->nblocks; ++i) {
        Vesklib_req_add(rq, b->blk_ptr[i], b->blk_len[i]);
        body += b->blk_len[i];
    }
    return body;
}

// A refusal (ret_code below 1): the answers a put may receive map to their error, anything else is the
// server's fault and closes the connection.
int put_refused(VESKLIB_HDLREC* ph, const CLMSG_HDR& r) {
    int32_t code = r.ret_code;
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
        break;
    default:
        Sys_trace(0, "Tr [stl-p 0] %d\n", code);
        return Vesklib_req_protocol_error(ph, &r, "p 1", VESKLIB_ERR_OP_FAILED);
    }
    Vesklib_req_finish(ph, &r);
    return Clmsg_map_ret_code(code);
}

// A successful answer: the result and the status word (created or updated, the remote form, a changed
// gateway).
int put_accepted(VESKLIB_HDLREC* ph, const CLMSG_HDR& r, const Put_kind& k, bool granted_tkt, ULONG status,
                 ULONG* pstatus, ULONG* pversion) {
    int result = r.ret_code;
    if (granted_tkt) {
        status |= VESKLIB_PUT_STATUS_CREATED;
    } else {
        if (result >= 6 && result <= 8) {
            status |= VESKLIB_PUT_STATUS_REMOTE_FORM;
            result -= 5;
        }
        if (k.update) {
            status |= VESKLIB_PUT_STATUS_UPDATED;
        } else if (k.create) {
            status |= VESKLIB_PUT_STATUS_CREATED;
        } else if (result == 2) {
            status |= VESKLIB_PUT_STATUS_CREATED;
            result = 1;
        } else if (result == 3) {
            status |= VESKLIB_PUT_STATUS_UPDATED;
            result = 1;
        } else {
            // A create-or-replace is answered created (2) or replaced (3); anything else is the server's
            // fault.
            return Vesklib_req_protocol_error(ph, &r, "p 2", VESKLIB_ERR_OP_FAILED);
        }
    }
    Vesklib_req_finish(ph, &r);
    if (pversion != nullptr)
        *pversion = r.param1;
    if (pstatus != nullptr)
        *pstatus = status;
    return result;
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
    if (key.app_id == VESKLIB_APPID_INLINE_RESULTS)
        return put_inline_results(key, data, data_len);
    Params prm = read_params(pparams, flags);
    ULONG nvalid_parents = 0;
    if ((rc = check_params(prm, &nvalid_parents)) != 1)
        return rc;
    const Put_kind k = kind_of(flags);
    if ((rc = check_flags(k, flags, lock_tkt, pversion, prm)) != 1)
        return rc;
    Put_body b;
    b.obj_data = data;
    b.obj_len = data_len;
    if ((flags & VESKLIB_PUT_EXTDATA) &&
        (rc = read_extdata(data, data_len, key, prm, nvalid_parents, &b)) != 1)
        return rc;

    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_PUT_REQ_MSG);
    ULONG p1 = params_bits(prm, flags, aux_param1, &h);
    p1 |= kind_bits(k, flags, key, pmetadata != nullptr, b.nblocks, pversion, prm, &h);
    h.aux_param1 = aux_param1;
    h.param1 = p1;
    h.param3 = param3;
    h.key = key;
    h.data_len = b.obj_len;
    ULONG sent_tkt = 0;
    if (k.locked_update)
        sent_tkt = lock_tkt;
    else if (k.lock_on_create)
        sent_tkt = Vesklib_make_lock_tkt();
    h.lock_tkt = sent_tkt;
    h.auth_tkt = Vesklib_auth_get_tkt(key.app_id, ph);
    h.cookie = uint64_t(cookie);
    const ULONG body = add_body(&rq, &b, pmetadata);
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
    // A granted lock ticket may carry the partition layer's upper bits, so it can read as a negative number.
    bool granted_tkt = k.lock_on_create && (ULONG(r.ret_code) & 0x00FFFFFF) == (sent_tkt & 0x00FFFFFF);
    if (r.ret_code < 1 && !granted_tkt)
        return put_refused(ph, r);
    return put_accepted(ph, r, k, granted_tkt, gwy_changed ? VESKLIB_PUT_STATUS_GWY_CHANGED : 0, pstatus,
                        pversion);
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
