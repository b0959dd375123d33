// mtree_msg: the checks a membership-tree message passes before anything of it is acted on, as pure
// functions apart from the I/O: the header (code, version, type, a sender that is who it says it is, a
// subtype some host sends, a body length within the limit), a requester's reply, an agreement's host list,
// and the user-message sequence numbers with their duplicate filter.
#include "peer/mtree.h"

MTREE_HDR_FAULT Mtree_check_hdr(const MTREE_MSGHDR* phdr, ULONG tcp_peer) {
    if (phdr->code != MTREE_MSG_CODE || phdr->src_host == 0 || phdr->version < MTREE_MSG_VERSION ||
        phdr->msg_type != MGTMSG_MTREE_MSG)
        return MTREE_HDR_BAD;
    switch (phdr->msg_subtype) {
    case MTREE_MSG_AGMT:
    case MTREE_MSG_USER:
        // Forwarded down the tree: src_host names the root or the originator, and the flows check that the
        // connection comes from the host that forwards to this one.
        break;
    case MTREE_MSG_STATUS:
    case MTREE_MSG_GLOBSTAT:
    case MTREE_MSG_ROOT_REQ:
    case MTREE_MSG_CONN_REQ:
    case MTREE_MSG_DISCONN_REQ:
    case MTREE_MSG_PROMOTE_REQ:
    case MTREE_MSG_PING_REQ:
    case MTREE_MSG_STATUS_LATE:
        // Every other message is judged by fields its sender writes itself: it is taken only from the host
        // it names.
        if (tcp_peer != phdr->src_host)
            return MTREE_HDR_SENDER;
        break;
    default:
        return MTREE_HDR_SUBTYPE;
    }
    if (phdr->len > MTREE_MAX_MSGLEN)
        return MTREE_HDR_LEN;
    return MTREE_HDR_OK;
}

BOOLEAN Mtree_reply_ok(const MTREE_MSGHDR* phdr, ULONG nread, ULONG subtype) {
    return nread == sizeof(MTREE_MSGHDR) && phdr->code == MTREE_MSG_CODE &&
                   phdr->msg_type == MGTMSG_MTREE_MSG && phdr->msg_subtype == subtype &&
                   phdr->version >= MTREE_MSG_VERSION
               ? TRUE
               : FALSE;
}

BOOLEAN Mtree_hlist_ok(const MTREE_HOST_ENTRY* hlist, ULONG len_bytes) {
    if (len_bytes == 0 || len_bytes % sizeof(MTREE_HOST_ENTRY) != 0 ||
        len_bytes > MTREE_MAX_HOSTS * sizeof(MTREE_HOST_ENTRY))
        return FALSE;
    const ULONG n = len_bytes / sizeof(MTREE_HOST_ENTRY);
    for (ULONG i = 0; i < n; ++i) {
        if (hlist[i].host_id == 0)
            return FALSE;
        for (ULONG k = 0; k < i; ++k)
            if (hlist[k].host_id == hlist[i].host_id)
                return FALSE;
    }
    return TRUE;
}

BOOLEAN Mtree_umsg_is_dup(ULONG last, ULONG s, BOOLEAN run_known) {
    // The first number of a run. When the list entry names the sender's run, a new run has an entry of its
    // own (the commit starts it over), so the number is new only while nothing was taken from this run: a
    // copy of it sent again after a connection failed is a duplicate like any other. Without a known run,
    // it is new unless the last one taken was that first number too: a restarted sender starts from it.
    if (s == 0xFFFFFFF1u) {
        if (run_known)
            return last == MTREE_INIT_SEQNO ? FALSE : TRUE;
        return last == 0xFFFFFFF1u ? TRUE : FALSE;
    }
    return s == last || static_cast<LONG>(last - s) > 0 ? TRUE : FALSE;
}

ULONG Mtree_next_seqno(ULONG s) {
    return s == 0xFFFFFFEFu ? 0xFFFFFFF2u : s + 1;
}
