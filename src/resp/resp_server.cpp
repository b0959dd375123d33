// Redis-protocol support library: connection and server commands (PING, ECHO, QUIT, SELECT, INFO, COMMAND,
// CONFIG GET, CLIENT SETNAME/GETNAME/ID, HELLO, TIME, ASKING, RESET, WAIT) with the answers client libraries
// and tools probe for.
#include "resp/resp_int.h"

#include <chrono>
#include <unistd.h>

namespace ra {

std::atomic<long long> g_clients{0};
std::atomic<long long> g_commands{0};
static const auto g_start = std::chrono::steady_clock::now();
static constexpr const char* kVersion = "7.0.0";

static bool subscribed(RaClient* c) {
    return !c->channels.empty() || !c->patterns.empty();
}

static void cmd_ping(RaClient* c, Db*, Args& a) {
    if (a.size() > 2) {
        reply_arity(c, "ping");
        return;
    }
    if (subscribed(c)) {
        add_array(c, 2);
        add_bulk(c, "pong");
        add_bulk(c, a.size() == 2 ? a[1] : "");
        return;
    }
    if (a.size() == 2)
        add_bulk(c, a[1]);
    else
        add_status(c, "PONG");
}

static void cmd_echo(RaClient* c, Db*, Args& a) {
    add_bulk(c, a[1]);
}

static void cmd_quit(RaClient* c, Db*, Args&) {
    add_ok(c);
    c->close_after = true;
}

static void cmd_select(RaClient* c, Db*, Args& a) {
    long long n;
    if (!parse_ll(a[1], n)) {
        reply_not_int(c);
        return;
    }
    if (n != 0) {
        add_error(c, "ERR SELECT is not allowed in cluster mode");
        return;
    }
    add_ok(c);
}

static void cmd_info(RaClient* c, Db*, Args& a) {
    auto want = [&](const char* sec) {
        if (a.size() == 1)
            return true;
        for (size_t i = 1; i < a.size(); i++)
            if (eq_nocase(a[i], sec) || eq_nocase(a[i], "all") || eq_nocase(a[i], "everything") ||
                eq_nocase(a[i], "default"))
                return true;
        return false;
    };
    std::string s;
    auto up =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start).count();
    if (want("server")) {
        s += "# Server\r\nredis_version:";
        s += kVersion;
        s += "\r\nredis_mode:cluster\r\nos:Linux\r\narch_bits:64\r\nprocess_id:" + std::to_string(getpid()) +
             "\r\nuptime_in_seconds:" + std::to_string(up) +
             "\r\nuptime_in_days:" + std::to_string(up / 86400) + "\r\n\r\n";
    }
    if (want("clients"))
        s += "# Clients\r\nconnected_clients:" + std::to_string(g_clients.load()) +
             "\r\nblocked_clients:" + std::to_string(blocked_count()) + "\r\n\r\n";
    if (want("memory"))
        s += "# Memory\r\nused_memory:0\r\nmaxmemory:0\r\nmaxmemory_policy:noeviction\r\n\r\n";
    if (want("stats"))
        s += "# Stats\r\ntotal_commands_processed:" + std::to_string(g_commands.load()) + "\r\n\r\n";
    if (want("replication"))
        s += "# Replication\r\nrole:master\r\nconnected_slaves:0\r\n\r\n";
    if (want("cluster"))
        s += "# Cluster\r\ncluster_enabled:1\r\n\r\n";
    if (want("keyspace")) {
        long long keys, expires;
        db_totals(c, keys, expires);
        s += "# Keyspace\r\n";
        if (keys)
            s +=
                "db0:keys=" + std::to_string(keys) + ",expires=" + std::to_string(expires) + ",avg_ttl=0\r\n";
        s += "\r\n";
    }
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0 && s.size() >= 4 &&
           s.compare(s.size() - 4, 4, "\r\n\r\n") == 0)
        s.resize(s.size() - 2);
    add_bulk(c, s);
}

static void command_entry(RaClient* c, const Cmd& cmd) {
    add_array(c, 10);
    add_bulk(c, cmd.name);
    add_int(c, cmd.arity);
    std::vector<const char*> flags;
    flags.push_back((cmd.flags & F_WRITE) ? "write" : "readonly");
    if (cmd.flags & F_PUBSUB)
        flags.push_back("pubsub");
    if (cmd.flags & F_BLOCKING)
        flags.push_back("blocking");
    add_array(c, (long long)flags.size());
    for (auto* f : flags)
        add_status(c, f);
    add_int(c, cmd.first);
    add_int(c, cmd.last);
    add_int(c, cmd.step);
    std::vector<std::string> cats;
    std::string acl = cmd.acl ? cmd.acl : "";
    size_t p = 0;
    while (p < acl.size()) {
        size_t e = acl.find(' ', p);
        if (e == std::string::npos)
            e = acl.size();
        if (e > p)
            cats.push_back(acl.substr(p, e - p));
        p = e + 1;
    }
    add_array(c, (long long)cats.size());
    for (auto& x : cats)
        add_status(c, x);
    add_array(c, 0); // tips
    add_array(c, 0); // key specifications
    add_array(c, 0); // subcommands
}

static void cmd_command(RaClient* c, Db*, Args& a) {
    auto& t = command_table();
    if (a.size() == 1) {
        add_array(c, (long long)t.size());
        for (auto& cmd : t)
            command_entry(c, cmd);
        return;
    }
    const std::string& sub = a[1];
    if (eq_nocase(sub, "count") && a.size() == 2) {
        add_int(c, (long long)t.size());
    } else if (eq_nocase(sub, "info")) {
        if (a.size() == 2) {
            add_array(c, (long long)t.size());
            for (auto& cmd : t)
                command_entry(c, cmd);
            return;
        }
        add_array(c, (long long)a.size() - 2);
        for (size_t i = 2; i < a.size(); i++) {
            const Cmd* cmd = lookup_command(a[i]);
            if (cmd)
                command_entry(c, *cmd);
            else
                add_null_array(c);
        }
    } else if (eq_nocase(sub, "docs")) {
        add_array(c, 0); // no documentation is kept; tools fall back to their own hints
    } else if (eq_nocase(sub, "count")) {
        add_error(c, "ERR wrong number of arguments for 'command|count' command");
    } else {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try COMMAND HELP.");
    }
}

static std::vector<std::pair<std::string, std::string>> config_values() {
    RaLimits l = RaGetLimits();
    return {{"save", ""},
            {"appendonly", "no"},
            {"databases", "1"},
            {"cluster-enabled", "yes"},
            {"maxmemory", "0"},
            {"maxmemory-policy", "noeviction"},
            {"timeout", "0"},
            {"tcp-keepalive", "300"},
            {"proto-max-bulk-len", std::to_string(l.max_bulk_len)},
            {"client-query-buffer-limit", std::to_string(l.max_request_len)},
            {"maxclients", "10000"},
            {"notify-keyspace-events", ""},
            {"slave-read-only", "yes"},
            {"replica-read-only", "yes"}};
}

static void cmd_config(RaClient* c, Db*, Args& a) {
    const std::string& sub = a[1];
    if (!eq_nocase(sub, "get")) {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try CONFIG HELP.");
        return;
    }
    if (a.size() < 3) {
        add_error(c, "ERR wrong number of arguments for 'config|get' command");
        return;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& kv : config_values()) {
        for (size_t i = 2; i < a.size(); i++)
            if (glob_match(a[i], kv.first, true)) {
                out.push_back(kv);
                break;
            }
    }
    add_array(c, (long long)out.size() * 2);
    for (auto& kv : out) {
        add_bulk(c, kv.first);
        add_bulk(c, kv.second);
    }
}

static bool valid_name(const std::string& n) {
    for (unsigned char ch : n)
        if (ch < '!' || ch > '~')
            return false;
    return true;
}

static void cmd_client(RaClient* c, Db*, Args& a) {
    const std::string& sub = a[1];
    if (eq_nocase(sub, "setname")) {
        if (a.size() != 3) {
            add_error(c, "ERR wrong number of arguments for 'client|setname' command");
            return;
        }
        if (!valid_name(a[2])) {
            add_error(c, "ERR Client names cannot contain spaces, newlines or special characters.");
            return;
        }
        c->name = a[2];
        add_ok(c);
    } else if (eq_nocase(sub, "getname")) {
        if (a.size() != 2) {
            add_error(c, "ERR wrong number of arguments for 'client|getname' command");
            return;
        }
        if (c->name.empty())
            add_null(c);
        else
            add_bulk(c, c->name);
    } else if (eq_nocase(sub, "id")) {
        if (a.size() != 2) {
            add_error(c, "ERR wrong number of arguments for 'client|id' command");
            return;
        }
        add_int(c, (long long)c->id);
    } else {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try CLIENT HELP.");
    }
}

// HELLO [protover [AUTH user pass] [SETNAME name]]: only the RESP2 protocol is spoken.
static void cmd_hello(RaClient* c, Db*, Args& a) {
    if (a.size() >= 2) {
        long long ver;
        if (!parse_ll(a[1], ver)) {
            add_error(c, "ERR Protocol version is not an integer or out of range");
            return;
        }
        if (ver != 2) {
            add_error(c, "NOPROTO unsupported protocol version");
            return;
        }
    }
    std::string setname;
    bool has_name = false;
    for (size_t i = 2; i < a.size(); i++) {
        if (eq_nocase(a[i], "auth") && i + 2 < a.size()) {
            // Redis-protocol clients have no passwords here; a client that asks to authenticate is told so
            // rather than being let in as if its password had been checked.
            add_error(c, "ERR AUTH is not available: no passwords are configured for Redis-protocol clients");
            return;
        } else if (eq_nocase(a[i], "setname") && i + 1 < a.size()) {
            setname = a[++i];
            has_name = true;
            if (!valid_name(setname)) {
                add_error(c, "ERR Client names cannot contain spaces, newlines or special characters.");
                return;
            }
        } else {
            add_error(c, "ERR Syntax error in HELLO option '" + a[i].substr(0, 128) + "'");
            return;
        }
    }
    if (has_name)
        c->name = setname;
    add_array(c, 14);
    add_bulk(c, "server");
    add_bulk(c, "vesk");
    add_bulk(c, "version");
    add_bulk(c, kVersion);
    add_bulk(c, "proto");
    add_int(c, 2);
    add_bulk(c, "id");
    add_int(c, (long long)c->id);
    add_bulk(c, "mode");
    add_bulk(c, "cluster");
    add_bulk(c, "role");
    add_bulk(c, "master");
    add_bulk(c, "modules");
    add_array(c, 0);
}

static void cmd_time(RaClient* c, Db*, Args&) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    add_array(c, 2);
    add_bulk(c, std::to_string(us / 1000000));
    add_bulk(c, std::to_string(us % 1000000));
}

// ASKING: every slot a client is sent to is served whole by its owner, so there is nothing to allow.
static void cmd_asking(RaClient* c, Db*, Args&) {
    add_ok(c);
}

// RESET: back to a fresh connection's state (no transaction, watches, subscriptions or name).
static void cmd_reset(RaClient* c, Db*, Args&) {
    c->multi = false;
    c->multi_dirty = false;
    c->multi_cross = false;
    c->multi_cross_first = false;
    c->mqueue.clear();
    c->mqueue_bytes = 0;
    unwatch_all(c);
    bool had_subs = subscribed(c);
    pubsub_unsubscribe_all(c);
    if (had_subs && g_cb.pubsub && c->cookie)
        g_cb.pubsub(c, 0, 0, nullptr, 0, nullptr, 0);
    c->name.clear();
    add_status(c, "RESET");
}

// WAIT numreplicas timeout: how many replicas acknowledged the client's writes. The engine is told of no
// replicas of its own (the store replicates a partition's writes before they are answered), so it answers 0
// as a cluster node without replicas does, at once rather than after holding the client for the time-out.
static void cmd_wait(RaClient* c, Db*, Args& a) {
    long long n, timeout;
    if (!parse_ll(a[1], n)) {
        reply_not_int(c);
        return;
    }
    if (!parse_ll(a[2], timeout)) {
        add_error(c, "ERR timeout is not an integer or out of range");
        return;
    }
    if (timeout < 0) {
        add_error(c, "ERR timeout is negative");
        return;
    }
    add_int(c, 0);
}

void register_server_commands(std::vector<Cmd>& t) {
    const char* cn = "@fast @connection";
    t.push_back({"time", 1, F_SERVER, 0, 0, 0, cmd_time, RA_CMD_SERVER, "@fast"});
    t.push_back({"wait", 3, F_SERVER, 0, 0, 0, cmd_wait, RA_CMD_SERVER, "@slow @connection"});
    t.push_back({"asking", 1, F_SERVER, 0, 0, 0, cmd_asking, RA_CMD_SERVER, cn});
    // RESET ends a transaction as DISCARD does, so the daemon drops its side of it too.
    t.push_back({"reset", 1, F_WRITE | F_NOQUEUE | F_SUBOK, 0, 0, 0, cmd_reset, RA_CMD_DISCARD, cn});
    t.push_back({"ping", -1, F_SERVER | F_SUBOK, 0, 0, 0, cmd_ping, RA_CMD_SERVER, cn});
    t.push_back({"echo", 2, F_SERVER, 0, 0, 0, cmd_echo, RA_CMD_SERVER, cn});
    t.push_back({"quit", -1, F_SERVER | F_SUBOK | F_NOQUEUE, 0, 0, 0, cmd_quit, RA_CMD_SERVER, cn});
    t.push_back({"select", 2, F_SERVER, 0, 0, 0, cmd_select, RA_CMD_SERVER, cn});
    t.push_back({"info", -1, F_SERVER, 0, 0, 0, cmd_info, RA_CMD_SERVER, "@slow @dangerous"});
    t.push_back({"command", -1, F_SERVER, 0, 0, 0, cmd_command, RA_CMD_SERVER, "@slow @connection"});
    t.push_back({"config", -2, F_SERVER, 0, 0, 0, cmd_config, RA_CMD_SERVER, "@slow"});
    t.push_back({"client", -2, F_SERVER, 0, 0, 0, cmd_client, RA_CMD_SERVER, "@slow @connection"});
    t.push_back({"hello", -1, F_SERVER, 0, 0, 0, cmd_hello, RA_CMD_SERVER, cn});
}

} // namespace ra
