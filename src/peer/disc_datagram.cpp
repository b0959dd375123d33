// disc_datagram: the 592-byte discovery datagram: building an announcement and a request, and the checks a
// receiver applies, in their order, as a pure function. Beyond its own fields a datagram must come from the
// address of the host it announces, since every field of it is written by its sender.
#include "peer/disc.h"

#include <cstring>

DISC_DROP Disc_check_datagram(const void* buf, size_t len, ULONG from_addr, ULONG mcast_id, ULONG mcast_port,
                              const char* cluster_name) {
    if (len != DISC_DGRAM_LEN)
        return DISC_DROP_SIZE;
    DISC_DGRAM d;
    memcpy(&d, buf, sizeof d);
    if (d.hdr.code != COMM_HDR_CODE)
        return DISC_DROP_CODE;
    const bool ann = d.hdr.msg_type == DISC_MSGTYPE_ANNOUNCE;
    if (!ann && d.hdr.msg_type != DISC_MSGTYPE_REQUEST)
        return DISC_DROP_TYPE;
    if (d.hdr.src_host == 0)
        return DISC_DROP_NO_SRC;
    if (d.hdr.dest_host != mcast_id || d.hdr.dest_port != mcast_port)
        return DISC_DROP_DEST;
    if (d.hdr.version != DISC_VERSION)
        return DISC_DROP_VERSION;
    if (ann && d.attributes_len > DISC_MAX_ATTRIBUTES)
        return DISC_DROP_ATTR_LEN;
    // The name is compared as a string, but never read past its 24 bytes.
    if (strncmp(d.cluster_name, cluster_name, DISC_CLUSTER_NAME_LEN) != 0)
        return DISC_DROP_CLUSTER;
    if (!ann && d.attributes_len > DISC_MAX_REQLEN)
        return DISC_DROP_REQ_LEN;
    if (from_addr != d.hdr.src_host)
        return DISC_DROP_SENDER;
    return DISC_TAKE;
}

namespace {

void build_common(DISC_STATE* pdisc, DISC_DGRAM* pd, USHORT type) {
    pd->hdr.code = COMM_HDR_CODE;
    pd->hdr.dest_host = pdisc->mcast_id;
    pd->hdr.src_host = pdisc->host_id;
    pd->hdr.dest_port = pdisc->mcast_port;
    pd->hdr.src_port = pdisc->mcast_port;
    pd->hdr.msg_type = type;
    pd->hdr.version = DISC_VERSION;
    memset(pd->cluster_name, 0, sizeof pd->cluster_name);
    memcpy(pd->cluster_name, pdisc->cluster_name, strnlen(pdisc->cluster_name, DISC_CLUSTER_NAME_LEN - 1));
}

} // namespace

void Disc_build_announcement(DISC_STATE* pdisc, DISC_DGRAM* pd) {
    // The attribute bytes stay from the last refresh (all zero before the first).
    build_common(pdisc, pd, DISC_MSGTYPE_ANNOUNCE);
    pd->attributes[DISC_MAX_ATTRIBUTES - 1] = DISC_LAST_ATTR_MARK;
    pd->ann.agree_id = pdisc->agree ? pdisc->agree_num : 0;
    pd->ann.stable = pdisc->stable;
    pd->ann.agree = pdisc->agree;
    pd->ann.reserved = 0;
    pd->ann.resp_req = pdisc->agree ? 0 : 1;
    pd->ann.epoch = pdisc->epoch;
    pd->ann.reserved2 = 0;
}

void Disc_build_request(DISC_STATE* pdisc, DISC_DGRAM* pd, const void* preq, ULONG req_len, ULONG value,
                        ULONG src_svr_port) {
    memset(pd, 0, sizeof *pd);
    build_common(pdisc, pd, DISC_MSGTYPE_REQUEST);
    memcpy(pd->attributes, preq, req_len);
    pd->attributes_len = req_len;
    pd->req.value = value;
    pd->req.src_host = pdisc->host_id;
    pd->req.src_svr_port = src_svr_port;
}
