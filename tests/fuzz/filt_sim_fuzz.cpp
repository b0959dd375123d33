// The simulation clock's inputs, all written by programs outside the daemon: byte 0 picks the form, the rest
// is the value. 0: a control document read at start-up; 1: one written later; 2: a merge object; 3: the step
// parameters of a grid request. Whatever the clock takes must keep it able to run: a non-zero interval,
// a finite positive speed-up, times within the largest simulated time, step arithmetic that moves
// forward without overflow, merges judged complete only with every merge required, and the end written for
// a clock that died after its stopping step never before that step. The progress report of
// any document must still be JSON when produced.
#include <cmath>
#include <cstring>
#include <string>

#include "service/filt_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const char* v = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: {
        Filt_sim_start s;
        bool unknown = false;
        if (Filt_sim_read_start(v, n, &s, &unknown) == nullptr) {
            if (s.interval_ms == 0 || !(s.speedup > 0) || !std::isfinite(s.speedup) ||
                s.start_ms > FILT_SIM_MAX_TIME || s.end_ms > FILT_SIM_MAX_TIME)
                __builtin_trap();
            const uint32_t t = Filt_sim_target_ms(s.interval_ms, 1, s.speedup);
            (void)Filt_sim_sample(s.speedup, t, 1);
        }
        uint32_t missing = 0;
        const std::string r = Filt_sim_report(v, n, true, 1.5, 1000, 2, &missing);
        if (!r.empty() && (r.front() != '{' || r.back() != '}'))
            __builtin_trap();
        break;
    }
    case 1: {
        const Filt_sim_control c = Filt_sim_read_control(v, n);
        if ((c.have_interval && c.interval_ms == 0) || (c.have_speedup && !(c.speedup > 0)) ||
            (c.have_end && c.end_ms > FILT_SIM_MAX_TIME))
            __builtin_trap();
        if (c.kind != Filt_sim_control::running && (c.have_interval || c.have_speedup))
            __builtin_trap();
        break;
    }
    case 2: {
        FILT_SIM_MERGE_OBJ m;
        if (!Filt_sim_merge_parse(v, n, &m))
            break;
        if (n != FILT_SIM_MERGE_OBJ_LEN || m.code != FILT_SIM_MERGE_OBJ_CODE)
            __builtin_trap();
        const uint32_t ival = m.igs_per_host == 0 ? 1 : m.igs_per_host;
        if (m.min_next > m.cur_time && m.cur_time <= FILT_SIM_MAX_TIME && m.min_next < FILT_SIM_MAX_TIME) {
            const Filt_sim_advance a = Filt_sim_next_time(m.cur_time, m.min_next, ival);
            if (a.num_ival < 1 || a.new_time <= m.cur_time || a.new_time > FILT_SIM_MAX_TIME + ival)
                __builtin_trap();
            if (a.num_ival < UINT32_MAX && a.new_time < m.min_next)
                __builtin_trap();
        }
        // Judged as the step the clock waits for (the clock's own time is never past the largest): a
        // complete merge holds the merges required, at least one, and never moves the clock back.
        if (m.cur_time < FILT_SIM_MAX_TIME) {
            const Filt_sim_merge_verdict j = Filt_sim_judge_merge(m, m.cur_time, m.reserved, ival);
            if (j.required < 1 || (j.kind == Filt_sim_merge_verdict::complete && m.nmerges < j.required))
                __builtin_trap();
            if (j.move && (j.kind != Filt_sim_merge_verdict::complete || j.new_time <= m.cur_time))
                __builtin_trap();
            // The end written for a clock that died after this stopping step: a reason the clock writes, and
            // a time not before the step's.
            const Filt_sim_stop_end e = Filt_sim_end_of_stop(m, m.cur_time, ival, m.reserved, Filt_sim_control{});
            if (e.reason < FILT_SIM_STOP_USER || e.reason > FILT_SIM_STOP_ERROR || e.time < m.cur_time)
                __builtin_trap();
        }
        break;
    }
    default: {
        VESK_OBJKEY k{};
        std::memcpy(&k, v, n < sizeof k ? n : sizeof k);
        Filt_sim_params p;
        if (!Filt_sim_params_parse(k, &p))
            break;
        if (p.num_ival == 0 || p.interval == 0)
            __builtin_trap();
        const VESK_OBJKEY again = Filt_sim_params_key(p);
        if (std::memcmp(&again, &k, sizeof k) != 0)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
