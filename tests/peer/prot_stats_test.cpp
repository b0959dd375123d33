// The transport's debug summary and statistics log: every line carries the counters it names, in order, and
// the percentages and pool figures are computed from them as an operator reads them.
#include "../harness/temp_dir.h"
#include "peer/prot_int.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string trace_text() {
    FILE* f = fopen(sys_trace_fname0, "r");
    std::string s;
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct TraceDir {
    vesk_test::TempDir tmp{"vesk-prot-dbg-"};
    TraceDir() {
        Sys_util_init();
        EXPECT_EQ(Sys_trace_init(tmp.slash().c_str(), "vesk_tlog", "vesk_stats_log", 0, 0), 1);
    }
    ~TraceDir() { Sys_trace_cleanup(); }
};

} // namespace

TEST(ProtStats, DebugSummaryAndStatsLogCarryTheirCounters) {
    TraceDir td;
    PROT_STATE st{};
    st.code = PROT_STATE_CODE;
    st.epoch = 77;
    st.enabled = 1;
    st.nrcv_inuse = 10;
    st.nsnd_inuse = 4;
    st.nrcvd = 5;
    st.ntimer_passes = 6;
    st.nmsgs_inflight = 3;
    st.nmemblocks = 2;
    st.nfree_rcv = 100;
    st.hdlrq_bytes = 2ull << 20;
    st.hdlrq_bytes_hi = 5ull << 20;

    comm_send_dgram_last_err = 11;
    comm_nsend_block = 3;
    prot_nsend_start = 9;
    prot_nsent = 8;
    prot_nsent_err = 1;
    prot_drop_stale = 1;
    prot_drop_earlier = 2;
    prot_drop_blocked = 3;
    prot_drop_bad_ack_seqno = 4;
    prot_last_nsent = 200;
    prot_last_nsent_ov = 0;
    prot_last_nrcvd = 400;
    prot_last_nrecv_ov = 0;
    prot_last_nsent_immed = 150;
    prot_last_nsent_defer = 50;
    prot_last_nresent = 50;
    prot_last_ndiscarded = 4;
    prot_tdiscarded = 12;
    prot_tresent = 13;
    prot_npended = 14;
    prot_nalloc = 15;
    prot_ndeliver = 16;
    prot_nenqueued = 21;
    prot_cur_enqueued = 22;
    prot_nprev_hdld = 23;
    prot_nrepeated = 31;
    prot_nhigher = 32;
    prot_nlower = 33;
    prot_nacks_sent = 34;
    prot_nacks_rcvd = 35;
    prot_nacks_hdld = 36;
    prot_stat_nrecv_err = 3;
    prot_stat_nrecv_err_bytes = 4096;

    Prot_debug(&st, 0);
    Prot_log_stats(&st);
    const std::string t = trace_text();
    const char* const lines[] = {
        "Prot_debug: e 77 rcv_inuse 10 snd_inuse 4 ovd_inuse 0 nrcvd 5 nticks 6 enabled 1 novsend: cur 0 max "
        "0 "
        "hi 0\n",
        "\tndiscarded 12 nresent 13 npended 14 rcv_cb 0 cb_modno 0 nalloc 15 nsending 3 ndeliver 16\n",
        // The runtime's last datagram-send error and its count of blocked datagram sends.
        "\tnsend_start 9 nsent 8 nsent_err 1 last dgram send err 11 nsend block 3\n",
        "\t# dropped: stale 1 earlier 2 blocked 3 bad ack seqno 4\n",
        // 50 of 200 frames resent, 4 of 400 received frames discarded.
        "\tLast 21600 s: 200 nsent 200 ov 0 rcvd 400 ov 0 sent immed 150 send-defer 50 resent 50 (25%) 4 "
        "rcv-discarded (1%)\n",
        "\trcvmsg buffering: nenqueued 21 cur enqueued 22 nprev_hdld 23\n",
        "\tndiscarded 12 nrepeated 31 nhigher 32 nlower 33 nacks_sent 34 rcvd 35 hdld 36 nalloc_rcvmsg 2\n",
        // Two blocks of 3104-byte frames; ten frames in use are 31040 bytes, 30 KB.
        "\tStatic pool 3104 KB heap pool 6208 KB inuse 30 KB free pool 9282 KB\n",
        "Tr [pro-lst 0] narb 2 nfr 100 nore 3 noreb 4096 hdlrq MB 2 max_hdlrq MB 5\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        size_t p = t.find(line, at);
        EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n" << t;
        if (p != std::string::npos)
            at = p;
    }
    comm_send_dgram_last_err = 0;
    comm_nsend_block = 0;
}
