// nshim_deliver: delivery of one twin message on a slot thread, and the state the host records meanwhile.
#include "node/nshim_deliver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/sys_util.h"
#include "node/nshim_msg.h"
#include "vesk/vesklib.h"

namespace {

// The message a slot is handling, which Nshim_put_object may give a state for.
struct SlotCur {
    std::mutex lock;
    bool active = false;
    uint32_t hdtid = 0;
    uint32_t src_ig_id = 0;
    std::string id;
    bool has_pending = false;
    std::vector<uint8_t> pending; // the stored instance object to write when the message completes
};

SlotCur slot_cur[NSHIM_NUM_SLOTS];
NshimInstances instances;
std::atomic<bool> warned_read_unterminated{false};
std::atomic<bool> warned_store_unterminated{false};

SlotCur& cur_of(uint32_t hdtid) {
    return slot_cur[hdtid & (NSHIM_NUM_SLOTS - 1)];
}

// The host does not hold the instance: hand it the stored state, or let it create the instance.
int32_t load_instance(const NSHIM_WORK& w, NSHIM_HOST_CB cb, NshimStateStore& store, bool* created) {
    std::vector<uint8_t> obj;
    int rc = store.read(w.model, w.id, &obj);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
        *created = true;
        return cb(NSHIM_OP_CREATE, w.model.c_str(), w.id.c_str(), nullptr, 0);
    }
    if (rc != 1) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot read DT obj (%d)\n", rc);
        Sys_trace(0, "Worker: get_object returns error %d\n", rc);
        return -1;
    }
    if (obj.size() <= sizeof(NSHIM_INST_HDR)) {
        Sys_trace(0, "vesk_node_ig_wkr: 0-length DT obj (%d)\n", int(obj.size()));
        return -1;
    }
    const uint64_t n = obj.size() - sizeof(NSHIM_INST_HDR);
    if (obj.back() != 0 && !warned_read_unterminated.exchange(true))
        Sys_trace(0, "vesk_node_ig_wkr: read in a DT object that is not null-terminated\n");
    obj.push_back(0); // the host may read the state as a string
    return cb(NSHIM_OP_STATE, w.model.c_str(), w.id.c_str(), obj.data() + sizeof(NSHIM_INST_HDR), n);
}

} // namespace

NshimInstances& Nshim_instances() {
    return instances;
}

NSHIM_OUTCOME Nshim_deliver(const NSHIM_WORK& w, NSHIM_HOST_CB cb, NshimStateStore& store) {
    SlotCur& cur = cur_of(w.hdtid);
    {
        std::lock_guard<std::mutex> g(cur.lock);
        cur.active = true;
        cur.hdtid = w.hdtid;
        cur.src_ig_id = w.src_ig_id;
        cur.id = w.id;
        cur.has_pending = false;
        cur.pending.clear();
    }
    const char* model = w.model.c_str();
    const char* id = w.id.c_str();
    bool created = false;
    int32_t r = cb(NSHIM_OP_MESSAGE, model, id, w.payload.c_str(), w.src_ig_id);
    if (r == NSHIM_CB_NOT_LOADED) {
        r = load_instance(w, cb, store, &created);
        if (r == NSHIM_CB_OK)
            r = cb(NSHIM_OP_MESSAGE, model, id, w.payload.c_str(), w.src_ig_id);
    }

    NSHIM_OUTCOME out{r == NSHIM_CB_OK, false, false, 0};
    std::vector<uint8_t> pending;
    bool has_pending;
    {
        std::lock_guard<std::mutex> g(cur.lock);
        has_pending = cur.has_pending;
        pending.swap(cur.pending);
        cur.has_pending = false;
        cur.active = false;
    }
    if (!out.ok) {
        Sys_trace(0, "Worker: got error from node callback %d\n", r);
        return out;
    }
    if (has_pending) {
        if (pending.size() > sizeof(NSHIM_INST_HDR) && pending.back() != 0 &&
            !warned_store_unterminated.exchange(true))
            Sys_trace(0, "vesk_node_ig_wkr: storing a DT object that is not null-terminated\n");
        int rc = store.write(w.model, w.id, pending);
        if (rc != 1) {
            Sys_trace(0, "Nshim_put_object: Vesklib_put returns error (%d)\n", rc);
            out.ok = false;
            return out;
        }
        Sys_trace(6, "Nshim_put_object: Vesklib_put returns (%d)\n", rc);
        out.new_instance = created;
        out.size_known = true;
        out.state_size = uint32_t(pending.size() - sizeof(NSHIM_INST_HDR));
    } else {
        out.size_known = instances.recorded_len(w.hdtid, w.id, &out.state_size);
    }
    return out;
}

extern "C" {

int32_t Nshim_put_object(const char* model, const char* id, const void* state, uint32_t len,
                         char*** drop_list, uint32_t* drop_count) {
    if (drop_list == nullptr || drop_count == nullptr)
        return -1;
    *drop_list = nullptr;
    *drop_count = 0;
    uint32_t hdtid;
    if (model == nullptr || id == nullptr || (state == nullptr && len > 0) ||
        Nshim_hdtid(model, id, &hdtid) != 1)
        return -1;
    SlotCur& cur = cur_of(hdtid);
    {
        std::lock_guard<std::mutex> g(cur.lock);
        // Only the instance whose message the slot is handling may give a state: its write is tied to
        // that message's completion.
        if (!cur.active || cur.hdtid != hdtid || cur.id != id || cur.src_ig_id == 0) {
            Sys_trace(0, "Nshim_put_object: no message of %s %s is being handled\n", model, id);
            return -1;
        }
        cur.pending = Nshim_inst_obj(cur.src_ig_id, state, len);
        cur.has_pending = true;
    }
    Sys_trace(6, "Nshim_put_object: dtname %s dtid %s hdtid %d index %d slot hdtid %d\n", model, id,
              int(hdtid), int(hdtid & (NSHIM_NUM_SLOTS - 1)), int(hdtid));
    std::vector<std::string> victims = instances.record(hdtid, id, len);
    if (victims.empty())
        return 1;
    char** list = static_cast<char**>(calloc(victims.size(), sizeof(char*)));
    if (list == nullptr)
        return -1;
    for (size_t i = 0; i < victims.size(); ++i) {
        Sys_trace(6, "Ht rem: slot %d for dt id %s\n", int(hdtid & (NSHIM_NUM_SLOTS - 1)),
                  victims[i].c_str());
        list[i] = strdup(victims[i].c_str());
        if (list[i] == nullptr) {
            Nshim_free_lrulist(list, uint32_t(i));
            return -1;
        }
    }
    *drop_list = list;
    *drop_count = uint32_t(victims.size());
    return 1;
}

void Nshim_free_lrulist(char** list, uint32_t count) {
    if ((count == 0) != (list == nullptr)) {
        Sys_trace(0, "Nshim_free_lrulist: list and count disagree (%u)\n", count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);
}

void Nshim_set_max_mem(uint64_t bytes) {
    instances.set_bound(bytes);
}

} // extern "C"
