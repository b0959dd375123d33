// filt_stats: the request service's statistics. Request paths raise counters on their own thread's stripe
// (one cache line per stripe), so the hot path never writes a line that another request thread writes and
// takes no lock; the statistics thread and the log sum the stripes when they read. Once a second the
// statistics thread samples the stores' per-second counters and the service's live counters into a ring
// of five samples, whose averages are the rates that server management shows, and refreshes the object
// and memory totals of the host's stores.
#include <atomic>
#include <cstring>

#include "mgtcli/mgt_msg.h"
#include "service/filt.h"

namespace {

constexpr ULONG kStatsRole = 11;
constexpr int kSamplePeriodMs = 1000;

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

std::atomic<ULONG> next_stripe{0};

// The stores this host holds: every store of the manager in use. A store is a master store while its
// partition is mastered here (its timeouts are enabled then), a cache store when made as one.
template <class F> void for_each_store(FILT_STATE* pfilt, F&& f) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    if (m == nullptr)
        return;
    for (STOR_STATE& st : m->store) {
        Sys_spin_guard g(&st.st_slock);
        if (st.in_use)
            f(st);
    }
}

// Totals of the stores, as Filt_get_hoststats reports them.
struct StoreTotals {
    ULONG nmp = 0, nmuo = 0, nmrso = 0, npuo = 0, nmo = 0, nrp = 0, nro = 0;
    ULONG ntimed = 0, nuntimed = 0, max_timeout = 0;
    ULONGLONG muom = 0, mrsom = 0, mom = 0, rom = 0, com = 0;
};

StoreTotals store_totals(FILT_STATE* pfilt) {
    StoreTotals t;
    for_each_store(pfilt, [&](STOR_STATE& st) {
        if (st.is_cache) {
            t.com += st.nmem;
        } else if (st.tmo_enabled) {
            t.nmp++;
            t.nmo += st.nobj;
            t.nmuo += st.nuser_obj;
            t.npuo += st.nrepl_objs;
            t.ntimed += st.ntimed;
            t.nuntimed += st.nuntimed;
            t.mom += st.nmem;
            t.muom += st.user_mem;
            t.nmrso += st.nra_obj;
            t.mrsom += st.ra_mem;
            if (st.max_timeout > t.max_timeout)
                t.max_timeout = st.max_timeout;
        } else {
            t.nrp++;
            t.nro += st.nobj;
            t.rom += st.nmem;
        }
    });
    return t;
}

unsigned long long mib(ULONGLONG bytes) {
    return static_cast<unsigned long long>(bytes >> 20);
}

ULONG cap(ULONG v, ULONG limit) {
    return v < limit ? v : limit;
}

} // namespace

// ---- striped counters ----------------------------------------------------------------------------------

ULONG Filt_stat_stripe_index() {
    thread_local ULONG index = next_stripe.fetch_add(1, std::memory_order_relaxed) % FILT_STAT_STRIPES;
    return index;
}

void Filt_stat_max(FILT_STATE* pfilt, FILT_STAT_ID id, uint64_t v) {
    uint64_t* p = &pfilt->stats.stripe[Filt_stat_stripe_index()].v[id];
    uint64_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (v > cur && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

uint64_t Filt_stat_sum(FILT_STATE* pfilt, FILT_STAT_ID id) {
    uint64_t s = 0;
    for (FILT_STAT_STRIPE& st : pfilt->stats.stripe)
        s += __atomic_load_n(&st.v[id], __ATOMIC_RELAXED);
    return s;
}

uint64_t Filt_stat_take(FILT_STATE* pfilt, FILT_STAT_ID id) {
    uint64_t s = 0;
    for (FILT_STAT_STRIPE& st : pfilt->stats.stripe)
        s += __atomic_exchange_n(&st.v[id], uint64_t{0}, __ATOMIC_RELAXED);
    return s;
}

uint64_t Filt_stat_take_max(FILT_STATE* pfilt, FILT_STAT_ID id) {
    uint64_t m = 0;
    for (FILT_STAT_STRIPE& st : pfilt->stats.stripe) {
        uint64_t v = __atomic_exchange_n(&st.v[id], uint64_t{0}, __ATOMIC_RELAXED);
        if (v > m)
            m = v;
    }
    return m;
}

void Filt_stat_latency(FILT_STATE* pfilt, bool put, uint64_t usec, uint64_t len) {
    if (!__atomic_load_n(&pfilt->lstats_enabled, __ATOMIC_RELAXED))
        return;
    Filt_stat_add(pfilt, put ? FILT_STAT_PUT_N : FILT_STAT_RD_N);
    Filt_stat_add(pfilt, put ? FILT_STAT_PUT_TM : FILT_STAT_RD_TM, usec);
    Filt_stat_max(pfilt, put ? FILT_STAT_PUT_TMMAX : FILT_STAT_RD_TMMAX, usec);
    Filt_stat_add(pfilt, put ? FILT_STAT_PUT_LN : FILT_STAT_RD_LN, len);
    Filt_stat_max(pfilt, put ? FILT_STAT_PUT_LNMAX : FILT_STAT_RD_LNMAX, len);
}

// ---- rates -----------------------------------------------------------------------------------------------

void Filt_rate_ring_add(FILT_RATE_RING* r, const ULONG counts[FILT_NCOUNTS], ULONG rate[FILT_NCOUNTS]) {
    // The oldest sample leaves the sums before the new one takes its slot.
    if (r->full)
        for (ULONG k = 0; k < FILT_NCOUNTS; ++k)
            r->sum[k] -= r->sample[r->j][k];
    for (ULONG k = 0; k < FILT_NCOUNTS; ++k) {
        r->sample[r->j][k] = counts[k];
        r->sum[k] += counts[k];
    }
    ULONG div = FILT_STAT_SAMPLES;
    if (!r->full) {
        div = ++r->n;
        if (r->n >= FILT_STAT_SAMPLES)
            r->full = true;
    }
    for (ULONG k = 0; k < FILT_NCOUNTS; ++k)
        rate[k] = r->sum[k] / div;
    r->j = (r->j + 1) % FILT_STAT_SAMPLES;
}

void Filt_stats_sample(FILT_STATE* pfilt, FILT_RATE_RING* pring) {
    check_state(pfilt);
    ULONG counts[FILT_NCOUNTS] = {};
    // The stores' per-second request counters: a master store's count, every store's zeroed; then the
    // objects each remote store took this second (only masters replicate).
    for_each_store(pfilt, [&](STOR_STATE& st) {
        if (!st.is_cache && st.tmo_enabled) {
            counts[0] += st.ncreates;
            counts[1] += st.nupdates;
            counts[2] += st.nreads;
            counts[3] += st.nremoved;
        }
        st.ncreates = st.nupdates = st.nreads = st.nremoved = 0;
    });
    counts[4] = static_cast<ULONG>(Filt_stat_take(pfilt, FILT_STAT_LIVE_RD));
    counts[5] = static_cast<ULONG>(Filt_stat_take(pfilt, FILT_STAT_LIVE_PUT));
    for (ULONG k = 0; k < FILT_NREMSTORES && pfilt->pstormgt != nullptr; ++k)
        counts[FILT_NRATES + k] = Stor_mgt_take_repl_count(pfilt->pstormgt, k);
    ULONG rate[FILT_NCOUNTS];
    Filt_rate_ring_add(pring, counts, rate);
    {
        Sys_spin_guard g(&pfilt->slock);
        FILT_STATS& s = pfilt->stats;
        for (ULONG k = 0; k < FILT_NRATES; ++k) {
            s.avg[k] = rate[k];
            s.tot[k] += counts[k];
        }
        for (ULONG k = 0; k < FILT_NREMSTORES; ++k) {
            s.avg_repl[k] = rate[FILT_NRATES + k];
            s.tot_repl[k] += counts[FILT_NRATES + k];
            s.repl_qlen[k] = pfilt->pstormgt != nullptr ? Stor_mgt_get_repl_qlength(pfilt->pstormgt, k) : 0;
        }
    }
    FILT_HOSTSTATS rec;
    Filt_get_hoststats(pfilt, &rec);
}

// Sleeps one sample period in short slices, so that a stop (the service's clean-up waits for it) ends the
// thread within a slice; false once stopped.
static bool sleep_unless_stopped(FILT_STATE* pfilt) {
    constexpr int kSliceMs = 50;
    for (int slept = 0; slept < kSamplePeriodMs; slept += kSliceMs) {
        if (__atomic_load_n(&pfilt->stats.stop, __ATOMIC_ACQUIRE))
            return false;
        Thread_sleep(kSliceMs);
    }
    return !__atomic_load_n(&pfilt->stats.stop, __ATOMIC_ACQUIRE);
}

void* Filt_stats_collector(void* arg) {
    auto* pfilt = static_cast<FILT_STATE*>(arg);
    check_state(pfilt);
    Thread_datap3_set(kStatsRole);
    __atomic_store_n(&pfilt->stats.running, UCHAR(1), __ATOMIC_RELEASE);
    FILT_RATE_RING ring{};
    while (sleep_unless_stopped(pfilt))
        Filt_stats_sample(pfilt, &ring);
    __atomic_store_n(&pfilt->stats.running, UCHAR(0), __ATOMIC_RELEASE);
    return nullptr;
}

void Filt_stats_stop(FILT_STATE* pfilt) {
    check_state(pfilt);
    __atomic_store_n(&pfilt->stats.stop, UCHAR(1), __ATOMIC_RELEASE);
    while (__atomic_load_n(&pfilt->stats.running, __ATOMIC_ACQUIRE))
        Thread_sleep(10);
}

// ---- records ---------------------------------------------------------------------------------------------

void Filt_init_hoststats(FILT_HOSTSTATS* prec) {
    SYS_ASSERT(prec != nullptr);
    std::memset(prec, 0, sizeof *prec);
}

void Filt_get_hoststats(FILT_STATE* pfilt, FILT_HOSTSTATS* prec) {
    Filt_progress progress(708);
    check_state(pfilt);
    SYS_ASSERT(prec != nullptr);
    const StoreTotals t = store_totals(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    FILT_STATS& s = pfilt->stats;
    s.nmp = t.nmp;
    s.nmuo = t.nmuo;
    s.nmrso = t.nmrso;
    s.npuo = t.npuo;
    s.nmo = t.nmo;
    s.nrp = t.nrp;
    s.nro = t.nro;
    s.muom = t.muom;
    s.mrsom = t.mrsom;
    s.mom = t.mom;
    s.rom = t.rom;
    s.com = t.com;
    s.ntimed = cap(t.ntimed, t.nmo);
    s.nuntimed = cap(t.nuntimed, t.nmo);
    s.max_timeout = t.max_timeout;
    prec->nmp = t.nmp;
    prec->nrp = t.nrp;
    prec->npuo = t.npuo;
    prec->nmuo = t.nmuo;
    prec->nmo = t.nmo;
    prec->nro = t.nro;
    prec->rate6 = s.avg[5];
    for (ULONG k = 0; k < 4; ++k) {
        prec->rate1_4[k] = s.avg[k];
        prec->tot1_4[k] = s.tot[k];
    }
    for (ULONG k = 0; k < FILT_NREMSTORES; ++k) {
        prec->repl_rate[k] = s.avg_repl[k];
        prec->tot_repl[k] = s.tot_repl[k];
    }
    prec->ntimed = s.ntimed;
    prec->nuntimed = s.nuntimed;
    prec->max_timeout_min = t.max_timeout / 60;
    prec->reserved136 = 0;
    prec->rate5 = s.avg[4];
    prec->mom = t.mom;
    prec->rom = t.rom;
    prec->muom = t.muom;
    prec->com = t.com;
    Sys_trace(6,
              "Additional local statistics: %d timed objects, %d untimed objects, max timeout = %d (min)\n",
              static_cast<int>(s.ntimed), static_cast<int>(s.nuntimed), static_cast<int>(t.max_timeout / 60));
}

void Filt_get_clistats(FILT_STATE* pfilt, MGTI_CLI_STATS* pclistats) {
    Filt_progress progress(714);
    check_state(pfilt);
    SYS_ASSERT(pclistats != nullptr);
    Sys_spin_guard g(&pfilt->slock);
    for (ULONG i = 0; i < FILT_NREMSTORES; ++i) {
        pclistats->stores[i].rate = pfilt->stats.avg_repl[i];
        pclistats->stores[i].qlength = pfilt->stats.repl_qlen[i];
    }
}

void Filt_log_stats(FILT_STATE* pfilt) {
    Filt_progress progress(722);
    check_state(pfilt);
    const uint64_t npq = Filt_stat_take(pfilt, FILT_STAT_NPQ);
    const uint64_t nqry = Filt_stat_take(pfilt, FILT_STAT_NQRY);
    const uint64_t qlen = Filt_stat_take(pfilt, FILT_STAT_QRY_LEN);
    const uint64_t qmax = Filt_stat_take_max(pfilt, FILT_STAT_QRY_MAX);
    const int nrd = static_cast<int>(Filt_stat_take(pfilt, FILT_STAT_NRD));
    const int nup = static_cast<int>(Filt_stat_take(pfilt, FILT_STAT_NUP));
    const int ndel = static_cast<int>(Filt_stat_take(pfilt, FILT_STAT_NDEL));
    const int nrdl = static_cast<int>(Filt_stat_take(pfilt, FILT_STAT_NRDL));
    const int nrdr = static_cast<int>(Filt_stat_take(pfilt, FILT_STAT_NRDR));
    const int nrdpd = static_cast<int>(Filt_stat_sum(pfilt, FILT_STAT_NRDPD));
    const int nuppd = static_cast<int>(Filt_stat_sum(pfilt, FILT_STAT_NUPPD));
    FILT_STATS s;
    ULONG nremcli, ntcd = 0, nrcd = 0;
    {
        Sys_spin_guard g(&pfilt->slock);
        std::memcpy(static_cast<void*>(&s), &pfilt->stats, sizeof s);
        nremcli = pfilt->nremcli;
        unsigned long long steps = 0;
        for (LINK* l = Queue_front(&pfilt->active_connq); l != nullptr;
             l = Queue_next(&pfilt->active_connq, l)) {
            SYS_ASSERT(++steps <= FILT_LOOP_LIMIT);
            ntcd++;
            if (reinterpret_cast<FILT_CDESCR*>(l)->pcld != nullptr)
                nrcd++;
        }
    }
    Sys_trace(
        0,
        "Tr [fil-ls 0] nmp %u nmuo %u npuo %u muom %llu nmo %u mom %llu - nrp %u nro %u rom %llu - ncp %u "
        "nco %u com %llu\n",
        s.nmp, s.nmuo, s.npuo, mib(s.muom), s.nmo, mib(s.mom), s.nrp, s.nro, mib(s.rom), s.ncp, s.nco,
        mib(s.com));
    Sys_trace(0, "Tr [fil-ls 1] nrd %d nup %d ndel %d - nrdpd %d nuppd %d - nrdl %d nrdr %d\n", nrd, nup,
              ndel, nrdpd, nuppd, nrdl, nrdr);
    Sys_trace(0, "Tr [fil-ls 2] nrc %d nrcd %d ntcd %d\n", static_cast<int>(nremcli), static_cast<int>(nrcd),
              static_cast<int>(ntcd));
    Sys_trace(0, "Tr [fil-ls 3] # parallel queries since last statistics logged = %llu\n",
              static_cast<unsigned long long>(npq));
    Sys_trace(0, "              average query length %d max query length %d\n",
              nqry == 0 ? 0 : static_cast<int>(qlen / nqry), static_cast<int>(qmax));
    // No Redis-protocol partition gate is closed until that front end serves here.
    Sys_trace(0, "Tr [fil-ls 4] mrsom %llu nmrso %u nbs %d\n", mib(s.mrsom), s.nmrso, 0);
    if (!__atomic_load_n(&pfilt->lstats_enabled, __ATOMIC_RELAXED))
        return;
    struct Lat {
        const char* fmt;
        FILT_STAT_ID n, tm, tmmax, ln, lnmax;
    };
    static const Lat kLat[] = {
        {"Tr [fil-ls 5] put stats: # req: %llu ave tm %llu max tm %llu (us) ave ln %llu max ln %llu (B)\n",
         FILT_STAT_PUT_N, FILT_STAT_PUT_TM, FILT_STAT_PUT_TMMAX, FILT_STAT_PUT_LN, FILT_STAT_PUT_LNMAX},
        {"Tr [fil-ls 6] read  stats: # req: %llu ave tm %llu max tm %llu (us) ave ln %llu max ln %llu (B)\n",
         FILT_STAT_RD_N, FILT_STAT_RD_TM, FILT_STAT_RD_TMMAX, FILT_STAT_RD_LN, FILT_STAT_RD_LNMAX},
    };
    for (const Lat& l : kLat) {
        const unsigned long long n = Filt_stat_take(pfilt, l.n), tm = Filt_stat_take(pfilt, l.tm),
                                 tmmax = Filt_stat_take_max(pfilt, l.tmmax), ln = Filt_stat_take(pfilt, l.ln),
                                 lnmax = Filt_stat_take_max(pfilt, l.lnmax);
        if (n > 0)
            Sys_trace(0, l.fmt, n, tm / n, tmmax, ln / n, lnmax);
    }
}

void Filt_info(FILT_STATE* pfilt) {
    check_state(pfilt);
    ULONG nstor = 0;
    for_each_store(pfilt, [&](STOR_STATE& st) { nstor += st.is_cache ? 0 : 1; });
    Sys_trace(0, "Store info: %d local stores, store contexts:\n", static_cast<int>(nstor));
    {
        Sys_spin_guard g(&pfilt->slock);
        Sys_trace(0, "ncdescr %d nedescr %d nadescr %d\n", static_cast<int>(pfilt->ncdescr),
                  static_cast<int>(pfilt->nedescr), static_cast<int>(pfilt->nadescr));
    }
    for_each_store(pfilt, [](STOR_STATE& st) {
        if (!st.is_cache)
            Stor_info(&st);
    });
}

void Filt_debug(FILT_STATE* pfilt) {
    check_state(pfilt);
    ULONG nstor = 0;
    for_each_store(pfilt, [&](STOR_STATE& st) { nstor += st.is_cache ? 0 : 1; });
    Sys_trace(0, "Filt_debug: nstor %d nreq %d rcvr st %d ; store contexts:\n", static_cast<int>(nstor),
              static_cast<int>(pfilt->nreq), 0);
    for_each_store(pfilt, [](STOR_STATE& st) {
        if (!st.is_cache)
            Stor_debug(&st);
    });
}
