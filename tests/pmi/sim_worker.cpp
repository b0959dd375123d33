// sim_worker: a twin grid's worker for the simulation clock's tests, run inside the test hosts with
// VESK_HOME set to the host's daemon home. Installed as a host's C grid worker, the daemon starts it with the
// grid id as its last argument; it then registers as the grid's only worker on its host (speaking the service
// protocol itself), writes "<home>/sim_worker.ready" and, for every simulation step it is signalled, merges
// into the merge object as a twin with work at the next interval would: one more merge, and an earliest
// next time of the step's time plus one interval. It appends "STEP <time> <intervals> <flags> <sigtype>" to
// "<home>/sim_worker.log" and ends on the grid's stop event. "<home>/sim_worker.mode" changes what it merges:
// "idle" (no further work: the earliest next time is left alone), "stop T" (asks to stop the simulation
// at a step of time T or later), "jump T" (its next work is at T ms, when that is after the step),
// "silent" (it never merges), "stop-on-release" (it holds its merge, logging "HOLD <time>", until
// "<home>/sim_worker.release" exists, and then asks to stop the simulation) or "stop-and-hold" (it asks to
// stop the simulation and never merges the stopping step, logging "HOLD-STOP <time>": the clock awaits that
// merge before it writes the run's end).
// The same program is the tests' client of the control document:
//   sim_worker control-put JSON   creates the control object: "RC rc"
//   sim_worker control-get        prints its value, or "RC rc"
//   sim_worker control-update JSON  replaces its value: "RC rc"
//   sim_worker control-remove     removes it: "RC rc"
//   sim_worker merge-put HEX      puts a merge object of those bytes: "RC rc"
//   sim_worker merge-get          reads the merge object: "RC rc LEN len"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../server/raw_conn.h"
#include "client/storlib_proto.h"
#include "vesk/vesklib.h"

namespace {

using raw_conn::connect_local;
using raw_conn::recv_all;
using raw_conn::send_all;

constexpr uint32_t kMergeCode = 0xA5A5071Cu;

struct Merge {
    uint64_t cur_time, min_next;
    uint32_t nmerges, flags, igs_per_host, nhosts, code, reserved;
};
static_assert(sizeof(Merge) == 40);

std::string home() {
    const char* h = std::getenv("VESK_HOME");
    return h != nullptr ? h : ".";
}

CLMSG_HDR request(uint32_t type) {
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = uint32_t(getpid());
    h.init_count = 1;
    h.msg_type = type;
    h.client_build = 385;
    return h;
}

bool exchange(int s, const CLMSG_HDR& h, uint32_t want, CLMSG_HDR* r, int timeout_ms = 300000) {
    return send_all(s, &h, sizeof h) && recv_all(s, r, sizeof *r, timeout_ms) && r->msg_type == want;
}

VESK_OBJKEY grid_key(uint32_t grid) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = grid;
    k.obj_id.u32_comp[1] = 3;
    k.obj_id.u32_comp[2] = 0xBDBD3535u;
    return k;
}

VESK_OBJKEY sim_key(const char* app) {
    VESK_OBJKEY k{};
    if (Vesklib_make_string_key(app, "DT_simulation", nullptr, &k) != 1)
        std::exit(3);
    k.flags &= uint8_t(~VESK_OBJKEY_FLAG_STRING);
    return k;
}

void log_line(const std::string& s) {
    std::ofstream(home() + "/sim_worker.log", std::ios::app) << s << "\n";
}

// One merge of this worker into the step's merge object, under the object's lock.
void merge(VESKLIB_HANDLE h, const VESK_OBJKEY& mkey, uint64_t step_time, uint32_t interval) {
    for (int tries = 0, failures = 0; tries < 30000 && failures < 300; ++tries) {
        uint32_t len = 0;
        const int tkt = Vesklib_read_and_lock_obj(h, 0, 0, &len, mkey);
        if (tkt == VESKLIB_ERR_OBJ_LOCKED) {
            usleep(2000);
            continue;
        }
        if (tkt <= 0) {
            log_line("MERGE-READ " + std::to_string(tkt));
            // The partition may be moving (a host joined or left): the step's merge object exists since its
            // signal went out, so a twin tries again for a while. A run that is over has removed it for good.
            usleep(100000);
            failures += 1;
            continue;
        }
        Merge m{};
        if (len != sizeof m || Vesklib_get_read_data(h, &m, sizeof m) != 1 || m.code != kMergeCode ||
            m.cur_time != step_time) {
            if (len != sizeof m && len > 0)
                Vesklib_flush_read_data(h);
            Vesklib_unlock_obj(h, uint32_t(tkt), 0, mkey);
            log_line("MERGE-STALE " + std::to_string(m.cur_time));
            return;
        }
        m.nmerges += 1;
        std::string mode;
        std::getline(std::ifstream(home() + "/sim_worker.mode"), mode);
        if ((mode.rfind("stop ", 0) == 0 && step_time >= std::stoull(mode.substr(5))) ||
            mode == "stop-on-release" || mode == "stop-and-hold")
            m.flags |= 0x1;
        uint64_t next = step_time + interval;
        if (mode.rfind("jump ", 0) == 0 && std::stoull(mode.substr(5)) > step_time)
            next = std::stoull(mode.substr(5));
        if (mode != "idle" && next < m.min_next)
            m.min_next = next;
        const int rc = Vesklib_update_locked_obj(h, uint32_t(tkt), 1, 0, &m, sizeof m, mkey);
        if (rc == 1)
            return;
        log_line("MERGE-WRITE " + std::to_string(rc));
        usleep(100000);
        failures += 1;
    }
}

int worker(uint32_t grid) {
    if (Vesklib_init() != 1)
        return 2;
    Vesklib_use_large_keys(); // the clock's objects have 256-bit keys
    const VESKLIB_HANDLE h = Vesklib_open();
    const VESK_OBJKEY mkey = sim_key("__orvellan_simulation_merge");
    const int ev = connect_local(), rq = connect_local();
    if (ev < 0 || rq < 0 || h == VESKLIB_NULL_HANDLE)
        return 2;
    CLMSG_HDR r{};
    if (!exchange(ev, request(CLMSG_REGEV_REQ_MSG), CLMSG_REGEV_RPY_MSG, &r) || r.ret_code < 0)
        return 2;
    const uint64_t cookie = r.cookie;
    CLMSG_HDR st = request(CLMSG_STARTEV_REQ_MSG);
    st.param1 = grid;
    st.param2 = r.param1;
    st.param3 = 1;
    st.param4 = 1;
    st.param5 = 0;
    st.key = grid_key(grid);
    st.cookie = cookie;
    if (!exchange(rq, st, CLMSG_STARTEV_RPY_MSG, &r) || r.ret_code < 0)
        return 2;
    std::ofstream(home() + "/sim_worker.ready") << getpid() << "\n";
    for (;;) {
        CLMSG_HDR poll_req = request(CLMSG_ASYNC_REQ_MSG);
        poll_req.cookie = cookie;
        if (!exchange(ev, poll_req, CLMSG_ASYNC_RPY_MSG, &r, 24 * 3600 * 1000))
            return 0; // the daemon went away
        if (VESK_OBJKEY_IS_NULL(r.key))
            continue;
        const uint32_t code = r.key2.app_id;
        if (code == 11)
            return 0;
        if (code != 16 && code != 17)
            continue;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&r.key);
        uint32_t nival = 0, interval = 0, flags = 0;
        uint64_t t = 0;
        std::memcpy(&nival, b + 8, 4);
        std::memcpy(&t, b + 24, 8);
        std::memcpy(&interval, b + 32, 4);
        std::memcpy(&flags, b + 36, 4);
        log_line("STEP " + std::to_string(t) + " " + std::to_string(nival) + " " + std::to_string(flags) +
                 " " + std::to_string(code));
        std::string mode;
        std::getline(std::ifstream(home() + "/sim_worker.mode"), mode);
        if (mode == "stop-on-release") {
            log_line("HOLD " + std::to_string(t));
            while (access((home() + "/sim_worker.release").c_str(), F_OK) != 0)
                usleep(50000);
        }
        if (mode == "stop-and-hold" && (flags & 0x2)) {
            log_line("HOLD-STOP " + std::to_string(t));
            continue;
        }
        if (mode != "silent")
            merge(h, mkey, t, interval);
    }
}

int client(int argc, char** argv) {
    if (Vesklib_init() != 1)
        return 2;
    Vesklib_use_large_keys(); // the clock's objects have 256-bit keys
    const VESKLIB_HANDLE h = Vesklib_open();
    const std::string cmd = argv[1];
    if (cmd == "control-put" && argc == 3) {
        const int rc = Vesklib_store_obj(h, 0, argv[2], uint32_t(std::strlen(argv[2])), 0,
                                         sim_key("__orvellan_simulation_control"));
        std::printf("RC %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    if (cmd == "control-update" && argc == 3) {
        const int rc = Vesklib_update_obj(h, 0, argv[2], uint32_t(std::strlen(argv[2])),
                                          sim_key("__orvellan_simulation_control"));
        std::printf("RC %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    if (cmd == "control-remove" && argc == 2) {
        const int rc = Vesklib_remove_obj(h, 0, sim_key("__orvellan_simulation_control"));
        std::printf("RC %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    if (cmd == "control-get" && argc == 2) {
        uint32_t len = 0;
        const VESK_OBJKEY k = sim_key("__orvellan_simulation_control");
        int rc = Vesklib_read_obj(h, 0, &len, k);
        std::string v(len, '\0');
        if (rc == 1 && len > 0)
            rc = Vesklib_get_read_data(h, v.data(), len);
        if (rc != 1) {
            std::printf("RC %d\n", rc);
            return 1;
        }
        std::printf("%s\n", v.c_str());
        return 0;
    }
    if (cmd == "merge-get" && argc == 2) {
        uint32_t len = 0;
        const int rc = Vesklib_read_obj(h, 0, &len, sim_key("__orvellan_simulation_merge"));
        if (rc == 1 && len > 0)
            Vesklib_flush_read_data(h);
        std::printf("RC %d LEN %u\n", rc, len);
        return 0;
    }
    if (cmd == "merge-put" && argc == 3) {
        std::vector<uint8_t> bytes;
        for (const char* p = argv[2]; p[0] != '\0' && p[1] != '\0'; p += 2)
            bytes.push_back(uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        const int rc = Vesklib_put_obj_ext_opt(h, 0, 0, bytes.data(), uint32_t(bytes.size()), 0,
                                               sim_key("__orvellan_simulation_merge"), nullptr, nullptr,
                                               nullptr, nullptr);
        std::printf("RC %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The daemon starts a C grid worker with the grid id as its only entry (no program name).
    const char* last = argv[argc - 1];
    if ((argc == 1 || argc == 2) && last[0] != '\0' && std::strspn(last, "-0123456789") == std::strlen(last))
        return worker(uint32_t(std::strtoll(last, nullptr, 10)));
    if (argc >= 2)
        return client(argc, argv);
    return 2;
}
