// filt_dt_stats: the twin statistics collector and the read that answers from it.
#include "service/filt_dt_stats.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "service/filt.h"
#include "service/filt_serve.h"
#include "store/stor_int.h"

static_assert(sizeof(MGTI_DT_STATS) == 16);
static_assert(offsetof(MGTI_DT_STATS, num_objs) == 0 && offsetof(MGTI_DT_STATS, num_bytes) == 8);

namespace {

std::atomic<bool> collector_started{false};

void collector(FILT_STATE* pfilt) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FILT_DT_STATS_PERIOD_MS));
        if (Filt_count_dt_igs(pfilt) == 0)
            continue;
        Filt_dt_stats_collect(pfilt);
    }
}

// Whether this host masters the partition (its store is here and serves as the master).
bool masters(FILT_STATE* pfilt, ULONG partno) {
    if (pfilt->pstormgt == nullptr || partno >= STOR_DEF_NPART)
        return false;
    STOR_STATE* s = &pfilt->pstormgt->store[partno];
    Sys_spin_guard g(&s->st_slock);
    return s->code == STOR_STATE_CODE && s->in_use && s->tmo_enabled;
}

} // namespace

MGTI_DT_STATS Filt_dt_counts_of(uint32_t app_id, const STOR_APPCT_DESCR* recs, size_t n) {
    MGTI_DT_STATS st{};
    for (size_t i = 0; i < n; ++i)
        if (recs[i].app_id == app_id) {
            st.num_objs = recs[i].count;
            st.num_bytes = recs[i].total_len;
            break;
        }
    return st;
}

int32_t Filt_dt_stats_answer(bool mastered, const MGTI_DT_STATS* grid, MGTI_DT_STATS* out) {
    if (!mastered)
        return CLMSG_NOT_MASTER;
    if (grid == nullptr)
        return CLMSG_NOT_FOUND;
    *out = *grid;
    return CLMSG_SUCCESS;
}

void Filt_start_dt_stats_collector(FILT_STATE* pfilt) {
    if (collector_started.exchange(true))
        return;
    Sys_trace(0, "Starting DT stats collector thread\n");
    try {
        std::thread(collector, pfilt).detach();
    } catch (...) {
        SYS_ASSERT_TEXT(false, "pfilt->thrd_dt_stats_coll != NULLTHREADID");
    }
}

bool Filt_dt_stats_collect(FILT_STATE* pfilt) {
    if (pfilt->pstormgt == nullptr)
        return false;
    STOR_APPCT_DESCR* recs = nullptr;
    ULONG n = 0;
    // The counts need memory for one record per application; without it this round is skipped (the daemon
    // goes on serving; the next round tries again).
    if (Stor_mgt_count_objs_by_appid(pfilt->pstormgt, &recs, &n) != 1) {
        Sys_trace(0, "Tr [fil-dsc 0]\n");
        return false;
    }
    Filt_dt_igs_set_counts(pfilt, recs, n);
    Sys_free(recs);
    return true;
}

bool Filt_serve_dt_stats(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = c->pfilt;
    const uint32_t app_id = c->hdr.key.app_id;
    Sys_trace(6, "Read dt stats for appid %d\n", int(app_id));
    MGTI_DT_STATS grid{}, out{};
    const bool mastered = masters(pfilt, c->partno);
    const bool found = mastered && Filt_dt_igdescr_stats(pfilt, app_id, &grid);
    const int32_t code = Filt_dt_stats_answer(mastered, found ? &grid : nullptr, &out);
    const ULONG len = code == CLMSG_SUCCESS ? ULONG(sizeof out) : 0;
    if (len != 0)
        Sys_trace(6, "Dt stats success; data len = %d\n", int(len));
    Filt_serve_set_reply(c, code, len, Filt_reply_fields::param2);
    return Filt_serve_send(c, &out, len);
}
