// nshim_worker: slots and threads of the Node.js worker shim, the invocation and event callbacks, and the
// statistics answer of a grid worker.
#include "node/nshim_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "common/sys_util.h"
#include "node/nshim_msg.h"
#include "node/nshim_out.h"

namespace {

constexpr int kMergeTries = 500;
constexpr auto kMergePause = std::chrono::milliseconds(500);

// A queue the slot threads wait on without limit.
template <class T> class BlockQ {
public:
    void push(T&& v) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
    }
    T pop() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !q_.empty(); });
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

struct Slot {
    int index = 0;
    VESKLIB_HANDLE hdl = VESKLIB_NULL_HANDLE;
    BlockQ<NSHIM_WKD> in;
    BlockQ<NSHIM_MSGD> out;
};

// Never destroyed: the slot threads wait on their queues for the life of the process, and destroying a
// condition variable that a thread waits on would hang the process's exit.
Slot* const slots = new Slot[NSHIM_NUM_SLOTS];
NSHIM_PROC proc;
NshimStatsRing ring;
std::atomic<uint32_t> instance_count{0};
std::atomic<uint32_t> out_in_use{0};
std::atomic<uint32_t> out_turn{0};
std::atomic<bool> senders_up{false};
std::mutex pmi_lock; // pmi_hdl carries one request at a time

// Instance states through a slot's handle, under the instance's string key.
class SlotStore : public NshimStateStore {
public:
    explicit SlotStore(VESKLIB_HANDLE h) : h_(h) {}
    int read(const std::string& model, const std::string& id, std::vector<uint8_t>* obj) override {
        VESK_OBJKEY key;
        if (Vesklib_make_string_key(model.c_str(), id.c_str(), nullptr, &key) != 1)
            return VESKLIB_ERR_BAD_KEY;
        key.flags = VESK_OBJKEY_FLAG_EXT_ID;
        uint32_t len = 0;
        int rc = Vesklib_read_obj(h_, 0, &len, key);
        if (rc != 1)
            return rc;
        obj->assign(len, 0);
        if (len == 0)
            return 1;
        rc = Vesklib_get_read_data(h_, obj->data(), len);
        if (rc != 1)
            Sys_trace(0, "vesk_node_ig_wkr: cannot read DT obj (%d)\n", rc);
        return rc;
    }
    int write(const std::string& model, const std::string& id, const std::vector<uint8_t>& obj) override {
        return Nshim_put_string_keyed(h_, model.c_str(), id.c_str(), obj.data(), uint32_t(obj.size()), false);
    }

private:
    VESKLIB_HANDLE h_;
};

void complete(VESKLIB_HANDLE h, uint32_t context, bool ok, const char* what) {
    int rc = Vesklib_complete_invoke(h, context, ok ? 1 : 0, ok ? 0 : 1);
    if (rc != 1) {
        Sys_trace(0, what, rc);
        Vesklib_flush_invoke(context);
    }
}

void do_msg(Slot* s) {
    SlotStore store(s->hdl);
    for (;;) {
        NSHIM_WKD w = s->in.pop();
        const NSHIM_WORK& wk = w.work;
        Sys_trace(6, "Worker: start work for dt_name %s id %s payload %s source ig_id %u\n", wk.model.c_str(),
                  wk.id.c_str(), wk.payload.c_str(), wk.src_ig_id);
        NSHIM_OUTCOME o = Nshim_deliver(wk, proc.cb, store);
        if (!o.ok) {
            complete(s->hdl, w.context, false, "Do_msg: complete failed invoke failed (%d)\n");
            continue;
        }
        if (o.new_instance)
            instance_count.fetch_add(1);
        complete(s->hdl, w.context, true, "Do_msg: complete successful invoke failed (%d)\n");
        ring.add(o.size_known ? o.state_size : 0, uint32_t(wk.payload.size()));
    }
}

void msg_sender(Slot* s) {
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Msg_sender: cannot open handle to the service; exiting\n");
        return;
    }
    for (;;) {
        NSHIM_MSGD m = s->out.pop();
        Nshim_send_item(h, proc, m);
        out_in_use.fetch_sub(1);
    }
}

void tracker() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ring.tick();
    }
}

// Completes an invocation the shim cannot take as failed, so its poster learns at once.
void fail_invocation(uint32_t context) {
    std::lock_guard<std::mutex> g(pmi_lock);
    complete(proc.pmi_hdl, context, false, "Nshim_ih: complete failed invoke failed (%d)\n");
}

// Reads an object whole (a zero byte behind its data). 1, or the read's code.
int read_all(VESKLIB_HANDLE h, const VESK_OBJKEY& key, std::vector<uint8_t>* out) {
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, key);
    if (rc != 1)
        return rc;
    out->assign(size_t(len) + 1, 0);
    if (len > 0 && (rc = Vesklib_get_read_data(h, out->data(), len)) != 1)
        return rc;
    out->pop_back();
    return 1;
}

int take_message(const VESKLIB_INVOKE_PARAMS& p) {
    std::vector<uint8_t> buf;
    VESKLIB_HANDLE h = Vesklib_open();
    int rc = h == VESKLIB_NULL_HANDLE ? VESKLIB_ERR_BAD_HANDLE : read_all(h, p.params_key, &buf);
    if (h != VESKLIB_NULL_HANDLE)
        Vesklib_close(h);
    NSHIM_DT_MSG m;
    uint32_t hdtid = 0;
    if (rc != 1) {
        Sys_trace(0, "Tr [nsh-enq 0] %d\n", rc);
    } else if (Nshim_parse_dt_msg(buf.data(), buf.size(), proc.model.c_str(), &m) != 1 ||
               Nshim_hdtid(m.model, m.id, &hdtid) != 1) {
        Sys_trace(0, "Tr [nsh-enq 1] %u\n", uint32_t(buf.size()));
        rc = -1;
    }
    if (rc != 1) {
        fail_invocation(p.context);
        return 3;
    }
    NSHIM_WKD w{p.context, NSHIM_WORK{hdtid, m.src_ig_id, m.model, m.id,
                                      std::string(reinterpret_cast<const char*>(buf.data()) + m.msg_offset,
                                                  m.payload_len)}};
    const int index = int(hdtid & (NSHIM_NUM_SLOTS - 1));
    Sys_trace(6, "Enqueue work for dt_name %s id %s payload %s source ig_id %u index %d\n", m.model, m.id,
              w.work.payload.c_str(), m.src_ig_id, index);
    slots[index].in.push(std::move(w));
    return 3;
}

// The results object of a statistics invocation through pmi_hdl (held by the caller).
class PmiResults : public NshimResultsObj {
public:
    explicit PmiResults(const VESK_OBJKEY& key) : key_(key) {}
    int read_and_lock(std::vector<uint8_t>* data) override {
        uint32_t len = 0;
        int rc = Vesklib_read_and_lock_obj(proc.pmi_hdl, 0, 0, &len, key_);
        if (rc < 1)
            return rc;
        const uint32_t tkt = uint32_t(rc);
        data->assign(len, 0);
        if (len > 0 && (rc = Vesklib_get_read_data(proc.pmi_hdl, data->data(), len)) != 1) {
            Sys_trace(0, "Tr [ns-msr 3] %d\n", rc);
            if ((rc = Vesklib_unlock_obj(proc.pmi_hdl, tkt, 0, key_)) != 1)
                Sys_trace(0, "Tr [ns-msr 4] %d\n", rc);
            return VESKLIB_ERR_OP_FAILED;
        }
        return int(tkt);
    }
    int create(const NCLI_STATS& rec) override {
        return Vesklib_store_obj(proc.pmi_hdl, 0, &rec, sizeof rec, 0, key_);
    }
    int update_unlock(uint32_t tkt, const NCLI_STATS& rec) override {
        return Vesklib_update_locked_obj(proc.pmi_hdl, tkt, 1, 0, &rec, sizeof rec, key_);
    }
    int unlock(uint32_t tkt) override { return Vesklib_unlock_obj(proc.pmi_hdl, tkt, 0, key_); }
    void pause() override { std::this_thread::sleep_for(kMergePause); }

private:
    VESK_OBJKEY key_;
};

bool stats_eval(const VESKLIB_INVOKE_PARAMS& p) {
    Sys_trace(6, "Pmi eval\n");
    NCLI_STATS rec = ring.record(instance_count.load());
    if (proc.stats_dt_app_id != 0) {
        MGTI_DT_STATS server{};
        int rc = Vesklib_read_local_dt_stats(proc.pmi_hdl, proc.stats_dt_app_id, &server);
        if (rc == 1) {
            rec.instances = uint32_t(server.num_objs);
            rec.obj_bytes = server.num_bytes;
            Sys_trace(6, "=====> server stats: %d %lld\n", int(rec.instances), (long long)rec.obj_bytes);
        } else {
            Sys_trace(0, "Tr [ns-nsa 0] %d\n", rc);
        }
    } else {
        Sys_trace(0, "Tr [ns-nsa 1]\n");
    }
    int rc = Vesklib_store_obj(proc.pmi_hdl, 0, &rec, sizeof rec, 0, p.results_key);
    if (rc == VESKLIB_ERR_OBJ_EXISTS) {
        Sys_trace(6, "Pmi eval: merge into existing results object\n");
        PmiResults obj(p.results_key);
        rc = Nshim_merge_results(obj, rec);
        if (rc != 1)
            Sys_trace(0, "Tr [ns-nse 2] %d\n", rc);
    } else if (rc != 1) {
        Sys_trace(0, "Tr [ns-nse 1] %d\n", rc);
    }
    Sys_trace(6, "Pmi eval returns %d\n", rc);
    return rc == 1;
}

bool stats_merge(const VESKLIB_INVOKE_PARAMS& p) {
    Sys_trace(6, "Pmi merge\n");
    if (VESK_OBJKEY_IS_NULL(p.params_key)) {
        Sys_trace(0, "Tr [ns-nsm 0]\n");
        return true;
    }
    uint32_t len = 0;
    int rc = Vesklib_read_obj(proc.pmi_hdl, 0, &len, p.params_key);
    if (rc != 1) {
        Sys_trace(0, "Tr [ns-nsm 1] %d\n", rc);
        return true;
    }
    if (len == 0)
        return true;
    NCLI_STATS part;
    if (len != sizeof part) {
        // A partial record is the results object of another worker: any other length is not ours.
        Sys_trace(0, "Tr [ns-nsm 4] %u\n", len);
        Vesklib_flush_read_data(proc.pmi_hdl);
        return false;
    }
    if ((rc = Vesklib_get_read_data(proc.pmi_hdl, &part, sizeof part)) != 1) {
        Sys_trace(0, "Tr [ns-nsm 2] %d\n", rc);
        return false;
    }
    PmiResults obj(p.results_key);
    rc = Nshim_merge_results(obj, part);
    if (rc != 1)
        Sys_trace(0, "Tr [ns-nsm 3] %d\n", rc);
    Sys_trace(6, "Pmi merge returns %d\n", rc);
    return rc == 1;
}

int stats(const VESKLIB_INVOKE_PARAMS& p, bool merge) {
    std::lock_guard<std::mutex> g(pmi_lock);
    const bool ok = merge ? stats_merge(p) : stats_eval(p);
    complete(proc.pmi_hdl, p.context, ok, "Nshim_ih: stats complete invoke failed (%d)\n");
    return 3;
}

} // namespace

NshimInvKind Nshim_invoke_kind(const VESKLIB_INVOKE_PARAMS& p) {
    if (p.invoke_op == NSHIM_STATS_EVAL_OP) {
        if (p.merge_op != NSHIM_STATS_MERGE_OP)
            return NshimInvKind::invalid;
        if (p.merge_request == VESKLIB_INV_REQ_MERGE)
            return p.num_keys == 0 ? NshimInvKind::stats_merge : NshimInvKind::invalid;
        return p.merge_request == VESKLIB_INV_REQ_EVAL ? NshimInvKind::stats_eval : NshimInvKind::invalid;
    }
    if (p.num_keys == 1 && p.immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER &&
        p.merge_request == VESKLIB_INV_REQ_EVAL_ONE_KEY && p.req_mode == NSHIM_INV_KIND_DT_MSG)
        return NshimInvKind::message;
    return NshimInvKind::invalid;
}

int Nshim_merge_results(NshimResultsObj& obj, const NCLI_STATS& rec) {
    for (int tries = 0;;) {
        std::vector<uint8_t> data;
        int rc = obj.read_and_lock(&data);
        if (rc == VESKLIB_ERR_OBJ_LOCKED || rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
            if (++tries > kMergeTries) {
                Sys_trace(0, "Tr [ns-msr 2] %d\n", rc);
                return -1;
            }
            if (rc == VESKLIB_ERR_OBJ_LOCKED) {
                obj.pause();
                continue;
            }
            rc = obj.create(rec);
            if (rc == 1) {
                Sys_trace(6, "Merge just created result object\n");
                return 1;
            }
            if (rc == VESKLIB_ERR_OBJ_EXISTS)
                continue;
            Sys_trace(0, "Tr [ns-msr 1] %d\n", rc);
            return -1;
        }
        if (rc < 1) {
            Sys_trace(0, "Tr [ns-msr 2] %d\n", rc);
            return -1;
        }
        const uint32_t tkt = uint32_t(rc);
        NCLI_STATS stored{};
        if (!data.empty() && data.size() != sizeof stored) {
            // Anyone may write the results object: a foreign length is refused, never folded.
            Sys_trace(0, "Tr [ns-msr 6] %u\n", uint32_t(data.size()));
            if ((rc = obj.unlock(tkt)) != 1)
                Sys_trace(0, "Tr [ns-msr 4] %d\n", rc);
            return -1;
        }
        if (!data.empty())
            std::memcpy(&stored, data.data(), sizeof stored);
        Nshim_stats_combine(&stored, data.empty(), rec);
        rc = obj.update_unlock(tkt, stored);
        if (rc != 1) {
            Sys_trace(0, "Tr [ns-msr 5] %d\n", rc);
            return -1;
        }
        Sys_trace(6, "Merge merged into result object\n");
        return 1;
    }
}

NSHIM_PROC& Nshim_proc() {
    return proc;
}

NshimStatsRing& Nshim_ring() {
    return ring;
}

uint32_t Nshim_instance_count() {
    return instance_count.load();
}

int Nshim_start_slots(bool worker) {
    for (int i = 0; i < NSHIM_NUM_SLOTS; ++i) {
        slots[i].index = i;
        slots[i].hdl = Vesklib_open();
        if (slots[i].hdl == VESKLIB_NULL_HANDLE) {
            Sys_trace(0, "vesk_node_ig_wkr: cannot open handle to the service for slot %d\n", i);
            return -1;
        }
    }
    try {
        for (int i = 0; i < NSHIM_NUM_SLOTS; ++i) {
            Slot& s = slots[i];
            if (worker)
                std::thread(do_msg, &s).detach();
            std::thread(msg_sender, &s).detach();
        }
    } catch (const std::system_error& e) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot start slot threads (%s)\n", e.what());
        return -1;
    }
    senders_up.store(true);
    return 1;
}

void Nshim_start_tracker() {
    std::thread(tracker).detach();
}

int Nshim_queue_out(int slot, NSHIM_MSGD&& m) {
    if (!senders_up.load())
        return -1;
    if (out_in_use.fetch_add(1) >= NSHIM_MAX_OUT_ITEMS) {
        out_in_use.fetch_sub(1);
        return -1;
    }
    const int i =
        slot >= 0 ? slot & (NSHIM_NUM_SLOTS - 1) : int(out_turn.fetch_add(1) & (NSHIM_NUM_SLOTS - 1));
    slots[i].out.push(std::move(m));
    return 1;
}

extern "C" int Nshim_event_cb(uint32_t code, VESK_OBJKEY key) {
    (void)key;
    if (code == VESKLIB_EVENT_IG_STOP) {
        Sys_trace(0, "vesk_node_ig_wkr: IG stop event received\n");
        // The slot threads still run: leave without running the destructors of what they use.
        std::fflush(nullptr);
        _exit(0);
    }
    if (code == 8)
        Sys_trace(0, "vesk_node_ig_wkr: IG signal event received\n");
    else
        Sys_trace(0, "vesk_node_ig_wkr: unknown event %d received\n", int(code));
    return 1;
}

extern "C" int Nshim_ih(VESKLIB_INVOKE_PARAMS* p) {
    if (p == nullptr)
        return -4;
    switch (Nshim_invoke_kind(*p)) {
    case NshimInvKind::message:
        return take_message(*p);
    case NshimInvKind::stats_eval:
        return stats(*p, false);
    case NshimInvKind::stats_merge:
        return stats(*p, true);
    case NshimInvKind::invalid:
        break;
    }
    Sys_trace(0, "Invalid invoke received: %d %d %d %d\n", int(p->num_keys), int(p->immediate_params),
              int(p->merge_request), int(p->req_mode));
    return -4;
}
