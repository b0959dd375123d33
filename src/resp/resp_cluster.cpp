// Redis-protocol support library: hash slots and the cluster map. Owns the CRC16 slot function with hash
// tags, the node list and slot owners the daemon sets, MOVED redirections, and the CLUSTER, READONLY and
// READWRITE commands that clients use to learn the map.
#include "resp/resp_int.h"

#include <algorithm>
#include <array>
#include <shared_mutex>

struct RaNode {
    std::string id;
    std::string ip;
    int port = 0;
    bool myself = false;
};

namespace ra {

static std::shared_mutex g_cmu;
static std::vector<std::unique_ptr<RaNode>> g_nodes;
static std::array<RaNode*, RA_CLUSTER_SLOTS> g_slots{};
// Set on the thread that holds the map's writer lock for a whole rebuild (RaClusterBeginUpdate): the map
// calls it makes meanwhile find the lock theirs already.
static thread_local bool t_updating = false;

// The map's lock for one call: shared to read it, exclusive to change it, and nothing more on the thread
// that rebuilds the map under a held writer lock.
template <class Lock> class MapGuard {
public:
    MapGuard() : l_(g_cmu, std::defer_lock) {
        if (!t_updating)
            l_.lock();
    }

private:
    Lock l_;
};
using ReadGuard = MapGuard<std::shared_lock<std::shared_mutex>>;
using WriteGuard = MapGuard<std::unique_lock<std::shared_mutex>>;

// CRC16-CCITT (XModem): polynomial 0x1021, initial value 0.
static const std::array<uint16_t, 256>& crc_table() {
    static const std::array<uint16_t, 256> t = [] {
        std::array<uint16_t, 256> r{};
        for (int i = 0; i < 256; i++) {
            uint16_t v = (uint16_t)(i << 8);
            for (int b = 0; b < 8; b++)
                v = (v & 0x8000) ? (uint16_t)((v << 1) ^ 0x1021) : (uint16_t)(v << 1);
            r[i] = v;
        }
        return r;
    }();
    return t;
}

uint16_t crc16(const char* p, size_t n) {
    auto& t = crc_table();
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = (uint16_t)((crc << 8) ^ t[((crc >> 8) ^ (uint8_t)p[i]) & 0xff]);
    return crc;
}

// Only the part between the first '{' and the next '}' counts when it is not empty, so related keys can be
// kept in one slot.
int key_slot(std::string_view key) {
    size_t s = key.find('{');
    if (s != std::string_view::npos) {
        size_t e = key.find('}', s + 1);
        if (e != std::string_view::npos && e != s + 1)
            key = key.substr(s + 1, e - s - 1);
    }
    return crc16(key.data(), key.size()) & (RA_CLUSTER_SLOTS - 1);
}

std::string cluster_moved(int slot) {
    ReadGuard g;
    RaNode* n = slot >= 0 && slot < RA_CLUSTER_SLOTS ? g_slots[slot] : nullptr;
    if (!n)
        return "CLUSTERDOWN Hash slot not served";
    return "MOVED " + std::to_string(slot) + " " + n->ip + ":" + std::to_string(n->port);
}

static std::string node_id(const std::string& ip, int port) {
    std::string s = ip + ":" + std::to_string(port);
    char buf[41];
    uint64_t a = member_hash(s), b = member_hash(s + "#1"), c = member_hash(s + "#2");
    snprintf(buf, sizeof buf, "%016llx%016llx%08x", (unsigned long long)a, (unsigned long long)b,
             (unsigned)(c >> 32));
    return std::string(buf, 40);
}

struct Range {
    int start, end;
    RaNode* node;
};
static std::vector<Range> ranges_locked() {
    std::vector<Range> r;
    for (int s = 0; s < RA_CLUSTER_SLOTS; s++) {
        RaNode* n = g_slots[s];
        if (!n)
            continue;
        if (!r.empty() && r.back().node == n && r.back().end == s - 1)
            r.back().end = s;
        else
            r.push_back({s, s, n});
    }
    return r;
}

static void cluster_slots(RaClient* c) {
    ReadGuard g;
    auto r = ranges_locked();
    add_array(c, (long long)r.size());
    for (auto& x : r) {
        add_array(c, 3);
        add_int(c, x.start);
        add_int(c, x.end);
        add_array(c, 4);
        add_bulk(c, x.node->ip);
        add_int(c, x.node->port);
        add_bulk(c, x.node->id);
        add_array(c, 0);
    }
}

static void cluster_shards(RaClient* c) {
    ReadGuard g;
    auto r = ranges_locked();
    add_array(c, (long long)g_nodes.size());
    for (auto& n : g_nodes) {
        add_array(c, 4);
        add_bulk(c, "slots");
        long long k = 0;
        for (auto& x : r)
            k += x.node == n.get();
        add_array(c, k * 2);
        for (auto& x : r)
            if (x.node == n.get()) {
                add_int(c, x.start);
                add_int(c, x.end);
            }
        add_bulk(c, "nodes");
        add_array(c, 1);
        add_array(c, 14);
        add_bulk(c, "id");
        add_bulk(c, n->id);
        add_bulk(c, "port");
        add_int(c, n->port);
        add_bulk(c, "ip");
        add_bulk(c, n->ip);
        add_bulk(c, "endpoint");
        add_bulk(c, n->ip);
        add_bulk(c, "role");
        add_bulk(c, "master");
        add_bulk(c, "replication-offset");
        add_int(c, 0);
        add_bulk(c, "health");
        add_bulk(c, "online");
    }
}

static void cluster_nodes(RaClient* c) {
    ReadGuard g;
    auto r = ranges_locked();
    std::string out;
    for (auto& n : g_nodes) {
        out += n->id + " " + n->ip + ":" + std::to_string(n->port) + "@" + std::to_string(n->port + 10000) +
               " " + (n->myself ? "myself,master" : "master") + " - 0 0 1 connected";
        for (auto& x : r)
            if (x.node == n.get()) {
                out += " " + std::to_string(x.start);
                if (x.end != x.start)
                    out += "-" + std::to_string(x.end);
            }
        out += "\n";
    }
    add_bulk(c, out);
}

static void cluster_info(RaClient* c) {
    ReadGuard g;
    long long assigned = 0;
    std::set<RaNode*> owners;
    for (RaNode* n : g_slots)
        if (n) {
            assigned++;
            owners.insert(n);
        }
    std::string s;
    s += std::string("cluster_state:") + (assigned == RA_CLUSTER_SLOTS ? "ok" : "fail") + "\r\n";
    s += "cluster_slots_assigned:" + std::to_string(assigned) + "\r\n";
    s += "cluster_slots_ok:" + std::to_string(assigned) + "\r\n";
    s += "cluster_slots_pfail:0\r\ncluster_slots_fail:0\r\n";
    s += "cluster_known_nodes:" + std::to_string(g_nodes.size()) + "\r\n";
    s += "cluster_size:" + std::to_string(owners.size()) + "\r\n";
    s += "cluster_current_epoch:1\r\ncluster_my_epoch:1\r\n";
    add_bulk(c, s);
}

static void cmd_cluster(RaClient* c, Db*, Args& a) {
    const std::string& sub = a[1];
    auto arity = [&](size_t n) {
        if (a.size() != n) {
            std::string l;
            for (char ch : sub)
                l.push_back((char)tolower((unsigned char)ch));
            add_error(c, "ERR wrong number of arguments for 'cluster|" + l + "' command");
            return false;
        }
        return true;
    };
    if (eq_nocase(sub, "keyslot")) {
        if (arity(3))
            add_int(c, key_slot(a[2]));
    } else if (eq_nocase(sub, "slots")) {
        if (arity(2))
            cluster_slots(c);
    } else if (eq_nocase(sub, "shards")) {
        if (arity(2))
            cluster_shards(c);
    } else if (eq_nocase(sub, "nodes")) {
        if (arity(2))
            cluster_nodes(c);
    } else if (eq_nocase(sub, "info")) {
        if (arity(2))
            cluster_info(c);
    } else if (eq_nocase(sub, "myid")) {
        if (!arity(2))
            return;
        ReadGuard g;
        for (auto& n : g_nodes)
            if (n->myself) {
                add_bulk(c, n->id);
                return;
            }
        add_error(c, "ERR this host has no node in the cluster map");
    } else {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try CLUSTER HELP.");
    }
}

static void cmd_readonly(RaClient* c, Db*, Args&) {
    add_ok(c);
}

void register_cluster_commands(std::vector<Cmd>& t) {
    t.push_back({"cluster", -2, F_SERVER, 0, 0, 0, cmd_cluster, RA_CMD_SERVER, "@slow"});
    t.push_back({"readonly", 1, F_SERVER, 0, 0, 0, cmd_readonly, RA_CMD_SERVER, "@fast @connection"});
    t.push_back({"readwrite", 1, F_SERVER, 0, 0, 0, cmd_readonly, RA_CMD_SERVER, "@fast @connection"});
}

} // namespace ra

using namespace ra;

int RaKeyHashSlot(const char* key, size_t keylen) {
    return key_slot(std::string_view(key ? key : "", key ? keylen : 0));
}

// Empties the slot map only: the owner keeps node handles across it and reuses or deletes them afterwards.
int RaInit() {
    WriteGuard g;
    g_slots.fill(nullptr);
    return 1;
}

int RaClusterBeginUpdate() {
    if (t_updating)
        return 0;
    g_cmu.lock();
    t_updating = true;
    return 1;
}

void RaClusterEndUpdate() {
    if (!t_updating)
        return;
    t_updating = false;
    g_cmu.unlock();
}

RaNode* RaClusterAddNode(const char* address, int port, int myself, int) {
    WriteGuard g;
    auto n = std::make_unique<RaNode>();
    n->ip = address ? address : "";
    n->port = port;
    n->myself = myself != 0;
    n->id = node_id(n->ip, port);
    RaNode* p = n.get();
    g_nodes.push_back(std::move(n));
    return p;
}

void RaClusterDelNode(RaNode* node) {
    WriteGuard g;
    for (auto& s : g_slots)
        if (s == node)
            s = nullptr;
    g_nodes.erase(std::remove_if(g_nodes.begin(), g_nodes.end(), [&](auto& n) { return n.get() == node; }),
                  g_nodes.end());
}

int RaClusterDelSlot(int slot) {
    if (slot < 0 || slot >= RA_CLUSTER_SLOTS)
        return 0;
    WriteGuard g;
    g_slots[slot] = nullptr;
    return 1;
}

int RaClusterAddSlot(RaNode* node, int slot) {
    if (!node || slot < 0 || slot >= RA_CLUSTER_SLOTS)
        return 0;
    WriteGuard g;
    if (std::none_of(g_nodes.begin(), g_nodes.end(), [&](auto& n) { return n.get() == node; }))
        return 0;
    g_slots[slot] = node;
    return 1;
}
