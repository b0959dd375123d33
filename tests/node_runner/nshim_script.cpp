// nshim_script: a scripted stand-in for libvesk_node_interop (same file name and SONAME), so that the twin
// runner can be run by real `node` without a store. It keeps the worker shim's host contract: four slot
// threads, each delivering the messages of its instances in order with op 3, answering a -2 by loading the
// instance (op 2 with the stored state, op 1 when there is none) and delivering again; a state the host
// gives during a message is stored when the message succeeds, and above the memory bound the least
// recently recorded other instances are named for dropping. Driven by the file named in NSHIM_SCRIPT:
//   model NAME
//   msg INSTANCE SOURCE PAYLOAD...     (a message; payload up to the end of the line)
// and reporting to the file named in NSHIM_OUT, then ending the process (as a grid stop would):
//   DONE instance rc | LOAD instance op | STATE instance text | DROP instance | TWIN ... | SOURCE ... |
//   LOG ... | SCHEMA ... | TRACE ... | MAXMEM n
// The model files are in NSHIM_JS_DIR.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/nshim.h"

namespace {

struct Msg {
    std::string instance;
    uint32_t source;
    std::string payload;
};

struct Shim {
    std::mutex m;
    NSHIM_HOST_CB cb = nullptr;
    std::string model, js_path;
    std::vector<std::string> out;
    std::map<std::string, std::string> stored;  // the "store": instance -> state text (with its zero)
    std::map<std::string, std::string> pending; // states given during the current message of the instance
    std::map<std::string, std::string> current; // slot's instance in hand -> source, by instance
    std::map<std::string, uint32_t> sizes;      // recorded sizes
    std::list<std::string> lru;                 // least recently recorded first
    uint64_t total = 0;
    std::atomic<uint64_t> max_mem{1000000000};
    std::deque<Msg> slots[4];
    std::atomic<int> running{0};
};

Shim& g() {
    static Shim s;
    return s;
}

void emit(const std::string& line) {
    std::lock_guard<std::mutex> l(g().m);
    g().out.push_back(line);
}

unsigned slot_of(const std::string& instance) {
    unsigned h = 0;
    for (char c : instance)
        h = h * 31 + static_cast<unsigned char>(c);
    return h & 3;
}

void finish_all() {
    Shim& s = g();
    std::ofstream f(std::getenv("NSHIM_OUT"));
    std::lock_guard<std::mutex> l(s.m);
    for (const std::string& line : s.out)
        f << line << "\n";
    for (const auto& [id, text] : s.stored)
        f << "STATE " << id << " " << text.c_str() << "\n";
    f.close();
    _exit(0);
}

// One slot's Do_msg: its messages in order.
void do_msgs(unsigned slot) {
    Shim& s = g();
    for (const Msg& m : s.slots[slot]) {
        {
            std::lock_guard<std::mutex> l(s.m);
            s.current[m.instance] = std::to_string(m.source);
        }
        int32_t rc = s.cb(NSHIM_OP_MESSAGE, s.model.c_str(), m.instance.c_str(), m.payload.c_str(), m.source);
        if (rc == NSHIM_CB_NOT_LOADED) {
            std::string state;
            bool have;
            {
                std::lock_guard<std::mutex> l(s.m);
                have = s.stored.count(m.instance) != 0;
                if (have)
                    state = s.stored[m.instance];
            }
            emit("LOAD " + m.instance + " " + (have ? "2" : "1"));
            rc = have ? s.cb(NSHIM_OP_STATE, s.model.c_str(), m.instance.c_str(), state.data(), state.size())
                      : s.cb(NSHIM_OP_CREATE, s.model.c_str(), m.instance.c_str(), nullptr, 0);
            if (rc == 1)
                rc = s.cb(NSHIM_OP_MESSAGE, s.model.c_str(), m.instance.c_str(), m.payload.c_str(), m.source);
        }
        {
            std::lock_guard<std::mutex> l(s.m);
            auto p = s.pending.find(m.instance);
            if (rc == 1 && p != s.pending.end())
                s.stored[m.instance] = p->second;
            if (p != s.pending.end())
                s.pending.erase(p);
            s.current.erase(m.instance);
            s.out.push_back("DONE " + m.instance + " " + std::to_string(rc));
        }
    }
    if (--g().running == 0)
        finish_all();
}

bool load_script() {
    Shim& s = g();
    const char* path = std::getenv("NSHIM_SCRIPT");
    const char* dir = std::getenv("NSHIM_JS_DIR");
    if (path == nullptr || dir == nullptr || std::getenv("NSHIM_OUT") == nullptr)
        return false;
    s.js_path = std::string(dir) + "/";
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model ", 0) == 0) {
            s.model = line.substr(6);
        } else if (line.rfind("msg ", 0) == 0) {
            const size_t a = line.find(' ', 4), b = line.find(' ', a + 1);
            Msg m{line.substr(4, a - 4), uint32_t(std::stoul(line.substr(a + 1, b - a - 1))),
                  b == std::string::npos ? "" : line.substr(b + 1)};
            s.slots[slot_of(m.instance)].push_back(m);
        }
    }
    return !s.model.empty();
}

} // namespace

extern "C" {

int32_t Nshim_init(uint32_t grid_id, NSHIM_HOST_CB cb, char* model_buf, uint32_t buf_len) {
    Shim& s = g();
    if (grid_id == 0 || cb == nullptr || buf_len < NSHIM_MODEL_NAME_BUF || !load_script())
        return -1;
    s.cb = cb;
    std::strncpy(model_buf, s.model.c_str(), buf_len - 1);
    emit("INIT " + std::to_string(grid_id));
    // Without messages nothing ends the process: the runner does, when it cannot start.
    if (s.slots[0].empty() && s.slots[1].empty() && s.slots[2].empty() && s.slots[3].empty())
        return 1;
    s.running = 4;
    for (unsigned i = 0; i < 4; ++i)
        std::thread(do_msgs, i).detach();
    return 1;
}

const char* Nshim_get_js_path(void) {
    return g().js_path.c_str();
}

int32_t Nshim_get_model_type(void) {
    return 0;
}

void Nshim_trace_msg(const char* msg) {
    emit(std::string("TRACE ") + msg);
}

int32_t Nshim_put_object(const char* model, const char* instance, const void* state, uint32_t len,
                         char*** drop_list, uint32_t* drop_count) {
    Shim& s = g();
    *drop_list = nullptr;
    *drop_count = 0;
    std::lock_guard<std::mutex> l(s.m);
    if (model == nullptr || s.model != model || s.current.count(instance) == 0 || len == 0 ||
        static_cast<const char*>(state)[len - 1] != '\0')
        return -1;
    s.pending[instance] = std::string(static_cast<const char*>(state), len);
    s.total -= s.sizes[instance];
    s.sizes[instance] = len;
    s.total += len;
    s.lru.remove(instance);
    s.lru.push_back(instance);
    std::vector<std::string> drop;
    for (auto it = s.lru.begin(); s.total > s.max_mem && it != s.lru.end();) {
        if (*it == instance) {
            ++it;
            continue;
        }
        drop.push_back(*it);
        s.total -= s.sizes[*it];
        s.sizes.erase(*it);
        s.out.push_back("DROP " + *it);
        it = s.lru.erase(it);
    }
    if (!drop.empty()) {
        *drop_list = static_cast<char**>(std::calloc(drop.size(), sizeof(char*)));
        for (size_t i = 0; i < drop.size(); ++i)
            (*drop_list)[i] = strdup(drop[i].c_str());
        *drop_count = uint32_t(drop.size());
    }
    return 1;
}

void Nshim_free_lrulist(char** list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        std::free(list[i]);
    std::free(list);
}

void Nshim_set_max_mem(uint64_t bytes) {
    g().max_mem = bytes;
    emit("MAXMEM " + std::to_string(bytes));
}

int32_t Nshim_send_to_twin(const char* model, const char* instance, const void* data, uint32_t len) {
    emit(std::string("TWIN ") + model + " " + instance + " " +
         std::string(static_cast<const char*>(data), len));
    return 1;
}

int32_t Nshim_send_to_source(const char* model, const char* instance, const void* data, uint32_t len) {
    std::string source;
    {
        std::lock_guard<std::mutex> l(g().m);
        auto it = g().current.find(instance);
        if (it == g().current.end())
            return -1;
        source = it->second;
    }
    emit(std::string("SOURCE ") + source + " " + model + " " + instance + " " +
         std::string(static_cast<const char*>(data), len));
    return 1;
}

void Nshim_log_msg(const char* model, const char*, uint8_t code0, uint8_t code1, const char* text) {
    emit(std::string("LOG ") + model + " " + std::to_string(code0) + " " + std::to_string(code1) + " " +
         text);
}

void Nshim_set_js_schema(const char* model, const char* schema) {
    emit(std::string("SCHEMA ") + model + " " + schema);
}

} // extern "C"
