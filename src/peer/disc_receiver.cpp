// disc_receiver: the receiver thread of discovery. It reads the datagrams of the group, drops what fails the
// checks of a discovery datagram, hands requests to the get-data callback and enters announcements in the
// host table: new hosts, changed attributes (which make a host unstable), new runs of a host, agreements
// declared by another host (reported through the completion callback) and requests to answer.
#include "peer/disc_int.h"

#include <sched.h>

#include <cstring>

namespace {

void trace_drop(DISC_DROP why, const DISC_DGRAM& d, ULONG own_port) {
    switch (why) {
    case DISC_DROP_CODE:
        DISC_TRACE(0, "Discard invalid discovery packet (1)\n");
        break;
    case DISC_DROP_TYPE:
        DISC_TRACE(0, "Discard invalid discovery packet (2)\n");
        break;
    case DISC_DROP_NO_SRC:
        DISC_TRACE(0, "Discard invalid discovery packet (3)\n");
        break;
    case DISC_DROP_DEST:
        DISC_TRACE(6, "Disc: %s %d   %x %d\n", Sys_ipstr(d.hdr.src_host), static_cast<int>(d.hdr.dest_port),
                   static_cast<unsigned>(d.hdr.src_port), static_cast<int>(own_port));
        break;
    case DISC_DROP_VERSION:
        DISC_TRACE(0, "Warning: discarding discovery packet with incompatible version (%d) from host %s\n",
                   static_cast<int>(d.hdr.version), Sys_ipstr(d.hdr.src_host));
        break;
    case DISC_DROP_ATTR_LEN:
        DISC_TRACE(0, "Discard invalid discovery packet (4)\n");
        break;
    case DISC_DROP_CLUSTER:
        DISC_TRACE(0, "Discard invalid discovery packet (5)\n");
        break;
    case DISC_DROP_REQ_LEN:
        DISC_TRACE(0, "Discard invalid discovery request packet (6)\n");
        break;
    case DISC_DROP_SENDER:
        DISC_TRACE(0, "Discard discovery packet of host %s sent from another address\n",
                   Sys_ipstr(d.hdr.src_host));
        break;
    default:
        DISC_TRACE(0, "Discard invalid discovery packet (size)\n");
        break;
    }
}

void make_unstable(DISC_HOST_ENTRY& e) {
    e.nmismatch++;
    e.nunstable++;
    e.stable = 0;
    e.stable_count = 0;
}

// Step 6b: the sender's entry, found or added (null when the table is full). slock held.
DISC_HOST_ENTRY* enter_host(DISC_STATE* pdisc, const DISC_DGRAM& d) {
    const ULONG src = d.hdr.src_host;
    for (ULONG i = 0; i < pdisc->num_hosts; ++i) {
        DISC_HOST_ENTRY& e = pdisc->table[i];
        if (e.host_id != src)
            continue;
        bool differs = false;
        if (e.attributes_len != d.attributes_len) {
            e.diff_offset = -1;
            make_unstable(e);
            differs = true;
        } else {
            e.diff_offset = -1;
            for (ULONG k = 0; k < d.attributes_len; ++k) {
                if (e.attributes[k] != d.attributes[k]) {
                    e.diff_offset = static_cast<LONG>(k);
                    break;
                }
            }
            // A block shorter than the checked bytes cannot be compared: it counts as changed.
            if ((e.diff_offset >= 0 && static_cast<ULONG>(e.diff_offset) < pdisc->num_check) ||
                d.attributes_len < pdisc->num_check)
                make_unstable(e);
            differs = e.diff_offset >= 0;
        }
        if (differs) {
            DISC_TRACE(4, "Disc_receiver: attributes do not match for %x, len %d %d, attr[0] %x %x\n", src,
                       static_cast<int>(e.attributes_len), static_cast<int>(d.attributes_len),
                       e.attributes[0], d.attributes[0]);
            memcpy(e.attributes, d.attributes, d.attributes_len);
            e.attributes_len = d.attributes_len;
        }
        if (e.epoch != d.ann.epoch) {
            e.epoch = d.ann.epoch;
            DISC_TRACE(0, "Warning: multicast response received from new host instance %s e %d\n",
                       Sys_ipstr(src), static_cast<int>(d.ann.epoch));
        }
        e.updated = 1;
        return &e;
    }
    if (pdisc->num_hosts == pdisc->num_host_slots) {
        if (pdisc->num_host_slots >= MGTI_MAX_NHOSTS) {
            DISC_TRACE(0, "Discarding discovery update due to insufficient memory.\n");
            return nullptr;
        }
        const ULONG slots = pdisc->num_host_slots + pdisc->grow;
        auto* t = static_cast<DISC_HOST_ENTRY*>(
            Sys_malloc(sizeof(DISC_HOST_ENTRY) * slots, DISC_ORIGIN_TABLE_GROW));
        if (t == nullptr) {
            DISC_TRACE(0, "Discarding discovery update due to insufficient memory.\n");
            return nullptr;
        }
        memset(t, 0, sizeof(DISC_HOST_ENTRY) * slots);
        memcpy(t, pdisc->table, sizeof(DISC_HOST_ENTRY) * pdisc->num_hosts);
        Sys_free(pdisc->table);
        pdisc->table = t;
        pdisc->num_host_slots = slots;
    }
    DISC_HOST_ENTRY& e = pdisc->table[pdisc->num_hosts++];
    memset(&e, 0, sizeof e);
    e.host_id = src;
    e.epoch = d.ann.epoch;
    memcpy(e.attributes, d.attributes, d.attributes_len);
    e.attributes_len = d.attributes_len;
    e.diff_offset = -1;
    e.updated = 1;
    DISC_TRACE(6, "Disc_receiver: add host %s\n", Sys_ipstr(src));
    if (d.attributes_len < DISC_MAX_ATTRIBUTES &&
        d.attributes[DISC_MAX_ATTRIBUTES - 1] == DISC_LAST_ATTR_MARK && src != pdisc->host_id)
        DISC_TRACE(0, "Multicast response first received from host %s e %d\n", Sys_ipstr(src),
                   static_cast<int>(d.ann.epoch));
    return &e;
}

bool table_stable(const DISC_STATE* pdisc) {
    for (ULONG i = 0; i < pdisc->num_hosts; ++i)
        if (!pdisc->table[i].stable && !pdisc->table[i].lost)
            return false;
    return pdisc->num_hosts > 0;
}

// Step 6c: another host announces agreement; its first announcement in this discovery is reported.
void agreement_heard(DISC_STATE* pdisc, const DISC_DGRAM& d, DISC_HOST_ENTRY* e) {
    const ULONG src = d.hdr.src_host;
    if (pdisc->agreed_root == src && pdisc->agreed_root_num == d.ann.agree_id)
        return;
    DISC_TRACE(6, "AGREE PACKET received from host %s stable %d agree_rcvd %d\n", Sys_ipstr(src),
               static_cast<int>(pdisc->stable), static_cast<int>(pdisc->agree_rcvd));
    pdisc->agreed_root = src;
    pdisc->agreed_root_num = d.ann.agree_id;
    pdisc->tick_count = 0;
    if (pdisc->agree_rcvd)
        return;
    if (!e->stable) {
        printf("!X!X!X!X!X!X!X  Disc_receiver: agree rcvd (%s; %d) but sndr not stable - IGNORE %d\n",
               Sys_ipstr(src), static_cast<int>(d.ann.agree_id), 0);
        DISC_TRACE(6, "!X!X!X!X!X!X!X  Disc_receiver: agree rcvd (%s; %d) but sndr not stable - IGNORE %d\n",
                   Sys_ipstr(src), static_cast<int>(d.ann.agree_id), 0);
    }
    if (!table_stable(pdisc)) {
        DISC_TRACE(0, "Multicast status check (%s; %d): # reporting_hosts %d\n", Sys_ipstr(src),
                   static_cast<int>(d.ann.agree_id), static_cast<int>(pdisc->num_hosts));
        for (ULONG i = 0; i < pdisc->num_hosts; ++i) {
            const DISC_HOST_ENTRY& t = pdisc->table[i];
            DISC_TRACE(6, "H %s: stable %d stable ct %d missed ct %d updated %d diff offset %d\n",
                       Sys_ipstr(t.host_id), t.stable, static_cast<int>(t.stable_count),
                       static_cast<int>(t.missed_count), t.updated, static_cast<int>(t.diff_offset));
        }
    }
    pdisc->agree_rcvd = 1;
    pdisc->completion_cb_funcp(pdisc->completion_user, DISC_AGREEMENT, pdisc->table,
                               static_cast<ULONG>(e - pdisc->table));
    Disc_pack(pdisc);
}

// Step 6: an announcement that passed the checks. slock held.
void announcement(DISC_STATE* pdisc, const DISC_DGRAM& d) {
    const ULONG src = d.hdr.src_host;
    if (!pdisc->active && !d.ann.stable && src != pdisc->host_id) {
        DISC_TRACE(6, "Disc_receiver: start discovery due to rem h %s\n", Sys_ipstr(src));
        Disc_start(pdisc);
    }
    if (pdisc->active) {
        DISC_HOST_ENTRY* e = enter_host(pdisc, d);
        if (e != nullptr && d.ann.agree && src != pdisc->host_id)
            agreement_heard(pdisc, d, e);
        else if (!d.ann.agree && pdisc->agree_rcvd && src == pdisc->agreed_root)
            pdisc->agree_confirmed = 1;
    }
    if (d.ann.resp_req) {
        pdisc->responding = 1;
        if (pdisc->timer_idle) {
            pdisc->timer_idle = 0;
            Event_signal(&pdisc->event);
        }
    }
}

} // namespace

void Disc_take(DISC_STATE* pdisc, const void* buf, size_t len, ULONG from) {
    if (!pdisc->mcast_on)
        return;
    DISC_DGRAM d{};
    memcpy(&d, buf, len < sizeof d ? len : sizeof d);
    const DISC_DROP why =
        Disc_check_datagram(buf, len, from, pdisc->mcast_id, pdisc->mcast_port, pdisc->cluster_name);
    if (why != DISC_TAKE) {
        trace_drop(why, d, pdisc->mcast_port);
        return;
    }
    if (d.hdr.msg_type == DISC_MSGTYPE_REQUEST) {
        Spinlock_exit(&pdisc->slock);
        pdisc->get_data_cb_funcp(pdisc->get_data_user, DISC_GET_DATA_REQUEST, &d, nullptr);
        Spinlock_enter(&pdisc->slock);
        return;
    }
    announcement(pdisc, d);
}

void* Disc_receiver(void* arg) {
    auto* pdisc = static_cast<DISC_STATE*>(arg);
    Thread_sleep(DISC_START_WAIT_MS);
    UCHAR buf[DISC_DGRAM_LEN + 1];
    Spinlock_enter(&pdisc->slock);
    for (;;) {
        if (pdisc->disabled) {
            DISC_TRACE(0, "Tr [dis-rec 0]\n");
            break;
        }
        if (Disc_open_recv(pdisc) != 1) {
            Spinlock_exit(&pdisc->slock);
            Thread_sleep(DISC_RECV_RETRY_MS);
            Spinlock_enter(&pdisc->slock);
            continue;
        }
        const COMM_HDL hdl = pdisc->recv_hdl;
        Spinlock_exit(&pdisc->slock);
        ULONG from = 0, port = 0, len = 0;
        const int r = Comm_dgram_recv(pdisc->pcomm, hdl, &from, &port, buf, sizeof buf, &len);
        Spinlock_enter(&pdisc->slock);
        if (pdisc->disabled) {
            DISC_TRACE(0, "Tr [dis-rec 2]\n");
            break;
        }
        if (r != 1) {
            DISC_TRACE(6, "Disc_receiver: Comm_dgram_recv on hdl %x returns in error\n",
                       static_cast<unsigned>(hdl));
            Disc_request_reopen(pdisc);
            continue;
        }
        Disc_take(pdisc, buf, len, from);
        Spinlock_exit(&pdisc->slock);
        sched_yield();
        Spinlock_enter(&pdisc->slock);
    }
    pdisc->thrd_receiver = NULLTHREADID;
    if (pdisc->thrd_timeout == NULLTHREADID) {
        Disc_end(pdisc);
        pdisc->responding = pdisc->timer_idle = 0;
        DISC_TRACE(0, "Tr [dis-rei 0]\n");
    }
    Spinlock_exit(&pdisc->slock);
    return nullptr;
}
