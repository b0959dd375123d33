// nshim_deliver: one twin message handed to the Node.js host on its slot's thread. The host must hold the
// instance's state before the message: when it does not, the state is loaded from the store (or the
// instance created); a state the host gives during the message is written to the store before the
// message completes, and a message whose state could not be written counts as failed, so its poster
// learns that the change was not kept.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "node/nshim_inst.h"
#include "vesk/nshim.h"

// One taken message.
struct NSHIM_WORK {
    uint32_t hdtid;
    uint32_t src_ig_id; // never 0
    std::string model;
    std::string id;
    std::string payload; // handed to the host NUL-terminated
};

// The slot's access to stored instance states (its own client handle).
class NshimStateStore {
public:
    virtual ~NshimStateStore() = default;
    // 1 with the stored instance object, VESKLIB_ERR_OBJ_NOT_FOUND, or another negative code.
    virtual int read(const std::string& model, const std::string& id, std::vector<uint8_t>* obj) = 0;
    // 1, or a negative code.
    virtual int write(const std::string& model, const std::string& id, const std::vector<uint8_t>& obj) = 0;
};

struct NSHIM_OUTCOME {
    bool ok;           // complete the invocation as successful
    bool new_instance; // the host created the instance and its first state was stored
    bool size_known;   // state_size holds the instance's state size
    uint32_t state_size;
};

NSHIM_OUTCOME Nshim_deliver(const NSHIM_WORK& w, NSHIM_HOST_CB cb, NshimStateStore& store);

// The process's instance table (sizes and eviction order).
NshimInstances& Nshim_instances();
