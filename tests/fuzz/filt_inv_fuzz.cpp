// A client's type 29 request as the service decodes it: the 208-byte header planned alone, then the request
// part the plan reads checked. Whatever is not refused must have lengths within the bounds, a part the plan
// can read into its fixed buffer, and specs the store takes; a refusal never asks for more of the body. The
// same header read as a worker's answer to a one-key invocation (type 40) must be refused or name a result
// within its bound that, with the context, is exactly the body; the bytes behind the header read as a
// worker's report of an invocation (type 33) name a partial result to remove only within their invocation,
// and complete an invocation only with every partition covered once.
#include "client/query.h"
#include "fuzz_util.h"
#include "service/filt_invoke.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < sizeof(CLMSG_HDR))
        return 0;
    CLMSG_HDR h;
    std::memcpy(&h, data, sizeof h);
    const FILT_SMI_DONE_PLAN d = Filt_smi_done_plan(&h, 0x5eed);
    if (d.ok) {
        if (d.close_after || d.result_len > FILT_SMI_MAX_RESULT || h.body_len != h.data_len ||
            ULONGLONG(d.result_len) + STOR_INVCON_LEN != h.data_len ||
            (d.reply_code != CLMSG_SUCCESS && d.reply_code != CLMSG_NOT_READY))
            __builtin_trap();
    } else if (d.reject_code >= 0 ||
               (!d.close_after && ULONGLONG(h.body_len) > STOR_INVCON_LEN + FILT_SMI_MAX_RESULT)) {
        __builtin_trap();
    }
    // The bytes after the header read as a worker's report of an invocation (type 33): one taken for a
    // merge's names as its partial result a per-host results key of its own invocation only.
    if (size >= sizeof h + sizeof(STOR_INVCON_REC)) {
        STOR_INVCON_REC ic;
        std::memcpy(&ic, data + sizeof h, sizeof ic);
        if (Filt_inv_is_merge(ic)) {
            const VESK_OBJKEY& pk = ic.req_hdr.params_key;
            if (pk.app_id != MGTI_APPID_INVOKE || pk.obj_id.u32_comp[0] != 0 ||
                pk.ext_obj_id.u32_comp[1] >= STOR_DEF_NPART ||
                !VESK_OBJKEY_IS_EQ(Filt_inv_host_key(pk, 0), Filt_inv_host_key(ic.results_key, 0)) ||
                VESK_OBJKEY_IS_EQ(pk, ic.results_key))
                __builtin_trap();
        }
        // The same record as the requester judges a merged context: complete only with every partition
        // covered, none twice and no host's mark that the host tree went astray; lost only when there was a
        // map to count its hosts against, or at once when a root is marked astray.
        bool all = true;
        for (uint32_t w : ic.part_done_mask)
            all = all && w == 0xFFFFFFFFu;
        const bool conflict = (ic.node_flags & STOR_INVCON_NODE_CONFLICT) != 0;
        const bool astray = (ic.node_flags & STOR_INVCON_NODE_ASTRAY) != 0;
        const bool root = ic.host_index == 0 && ic.code == STOR_INVCON_REC_CODE;
        for (ULONG hosts : {0u, 1u, 3u, 256u}) {
            const Stor_inv_state st = Stor_inv_assess(ic, hosts);
            if ((st == Stor_inv_state::complete && (!all || conflict || astray)) ||
                (st == Stor_inv_state::lost && hosts == 0 && !astray) ||
                (st != Stor_inv_state::lost && root && astray) ||
                (st == Stor_inv_state::running && all && !conflict && !astray && root))
                __builtin_trap();
        }
    }
    h.msg_type = CLMSG_INVOKE_REQ_MSG;
    const FILT_INV_PLAN p = Filt_inv_plan(&h);
    if (p.how == Filt_inv_how::refuse) {
        if (p.reject_code >= 0)
            __builtin_trap();
        return 0;
    }
    if (p.read_first > FILT_INV_INLINE_PART || p.read_first > p.part_len ||
        p.params_len > FILT_INV_MAX_SMI_PARAMS || p.part_len > sizeof(VESK_INDEX_HDR) + FILT_INV_MAX_SPEC ||
        ULONGLONG(p.part_len) + p.params_len != h.data_len || h.data_len != h.body_len)
        __builtin_trap();
    const uint8_t* part = data + sizeof h;
    const size_t have = size - sizeof h;
    if (have < p.read_first)
        return 0;
    uint8_t buf[FILT_INV_INLINE_PART];
    std::memcpy(buf, part, p.read_first);
    const FILT_INV_PLAN c = Filt_inv_check(p, buf, p.read_first, 0x1234);
    if (c.how == Filt_inv_how::refuse) {
        if (c.reject_code >= 0)
            __builtin_trap();
        return 0;
    }
    VESK_INDEX_HDR q;
    std::memcpy(&q, buf, sizeof q);
    if (c.how == Filt_inv_how::query) {
        if (q.reserved != VESKLIB_INDEX_OP_QUERY && q.reserved != VESKLIB_INDEX_OP_COUNT)
            __builtin_trap();
        if (c.params_len != 0 || q.reserved1 > VESKLIB_QUERY_USE_QUERY_SPEC)
            __builtin_trap();
        if (q.reserved1 == VESKLIB_QUERY_USE_QUERY_SPEC) {
            if (q.num_index != c.part_len - sizeof q)
                __builtin_trap();
            if (!c.spec_object && Query_is_blob_valid(0, buf + sizeof q, q.num_index) != 1)
                __builtin_trap();
        } else {
            if (c.spec_object || q.num_index > VESKLIB_DEF_MAX_INDEX ||
                c.part_len != sizeof q + q.num_index * sizeof(VESK_INDEX_SPEC))
                __builtin_trap();
            for (uint32_t i = 0; i < q.num_index; ++i) {
                VESK_INDEX_SPEC s;
                std::memcpy(&s, buf + sizeof q + i * sizeof s, sizeof s);
                if (s.index >= VESKLIB_DEF_MAX_INDEX)
                    __builtin_trap();
            }
        }
    } else if (c.how == Filt_inv_how::one_key) {
        if (q.reserved != VESKLIB_INDEX_OP_INVOKE_ONE_KEY || q.invgrid_id != 0x1234 || c.part_len != sizeof q)
            __builtin_trap();
    } else if (c.how == Filt_inv_how::one_key_worker) {
        if (q.reserved != VESKLIB_INDEX_OP_INVOKE_ONE_KEY || q.invgrid_id == 0x1234 ||
            c.part_len != sizeof q || q.num_index != 1 || q.app_id > MGTI_MAX_APP_ID || q.invoke_op == 0 ||
            (c.params_len != 0 && q.immediate_params != VESKLIB_PARAMS_KEY_IS_POINTER))
            __builtin_trap();
        if (Filt_smi_request_ok(&h, &q, c.params_len) &&
            (VESK_OBJKEY_IS_NULL(h.key) || h.key.app_id != q.app_id || h.param1 != q.app_id))
            __builtin_trap();
    }
    return 0;
}
