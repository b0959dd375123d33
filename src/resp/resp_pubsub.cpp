// Redis-protocol support library: publish/subscribe. Owns the process-wide registry of channel and pattern
// subscribers, delivery of messages into subscribers' reply buffers (from any thread) and the subscription
// commands; PUBLISH also hands the message to the daemon for other hosts.
#include "resp/resp_int.h"

#include <map>

namespace ra {

static std::mutex g_psmu;
static std::unordered_map<std::string, std::set<RaClient*>> g_channels;
static std::map<std::string, std::set<RaClient*>> g_patterns;

static size_t sub_count(RaClient* c) {
    return c->channels.size() + c->patterns.size();
}

static std::string bulk(std::string_view s) {
    return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

// The daemon follows subscriptions only of clients with connection state: a client without (a replaying
// client) is never announced to it.
static void notify_state(RaClient* c) {
    if (g_cb.pubsub && c->cookie)
        g_cb.pubsub(c, sub_count(c) ? 1 : 0, 0, nullptr, 0, nullptr, 0);
}

// Appends a message for a subscriber. One that leaves too much unread is closed instead (it gets an error and
// its owner sees the close request), so a stalled reader cannot hold unbounded memory.
static void push_message(RaClient* s, const std::string& m) {
    {
        std::lock_guard<std::mutex> g(s->omu);
        if (s->close_after)
            return;
        if (s->out.size() + m.size() > kMaxPendingMessages) {
            s->out.append("-ERR subscriber too slow: unread messages over the limit, closing\r\n");
            s->close_after = true;
        } else
            s->out.append(m);
    }
    if (g_cb.pubsub && s->cookie)
        g_cb.pubsub(s, 1, 1, nullptr, 0, nullptr, 0);
}

// Delivers to local subscribers; returns how many received it. Caller holds g_psmu.
static int deliver(std::string_view ch, std::string_view msg) {
    int n = 0;
    auto it = g_channels.find(std::string(ch));
    if (it != g_channels.end()) {
        std::string m = "*3\r\n$7\r\nmessage\r\n" + bulk(ch) + bulk(msg);
        for (RaClient* s : it->second) {
            push_message(s, m);
            n++;
        }
    }
    for (auto& p : g_patterns) {
        if (!glob_match(p.first, ch))
            continue;
        std::string m = "*4\r\n$8\r\npmessage\r\n" + bulk(p.first) + bulk(ch) + bulk(msg);
        for (RaClient* s : p.second) {
            push_message(s, m);
            n++;
        }
    }
    return n;
}

static void reply_sub(RaClient* c, const char* what, const std::string* name) {
    add_array(c, 3);
    add_bulk(c, what);
    if (name)
        add_bulk(c, *name);
    else
        add_null(c);
    add_int(c, (long long)sub_count(c));
}

static void cmd_subscribe(RaClient* c, Db*, Args& a) {
    {
        std::lock_guard<std::mutex> g(g_psmu);
        for (size_t i = 1; i < a.size(); i++) {
            if (c->channels.insert(a[i]).second)
                g_channels[a[i]].insert(c);
            reply_sub(c, "subscribe", &a[i]);
        }
    }
    notify_state(c);
}

static void cmd_psubscribe(RaClient* c, Db*, Args& a) {
    {
        std::lock_guard<std::mutex> g(g_psmu);
        for (size_t i = 1; i < a.size(); i++) {
            if (c->patterns.insert(a[i]).second)
                g_patterns[a[i]].insert(c);
            reply_sub(c, "psubscribe", &a[i]);
        }
    }
    notify_state(c);
}

static void drop_channel(RaClient* c, const std::string& ch) {
    auto it = g_channels.find(ch);
    if (it != g_channels.end()) {
        it->second.erase(c);
        if (it->second.empty())
            g_channels.erase(it);
    }
}

static void drop_pattern(RaClient* c, const std::string& p) {
    auto it = g_patterns.find(p);
    if (it != g_patterns.end()) {
        it->second.erase(c);
        if (it->second.empty())
            g_patterns.erase(it);
    }
}

static void cmd_unsubscribe(RaClient* c, Db*, Args& a) {
    {
        std::lock_guard<std::mutex> g(g_psmu);
        std::vector<std::string> names;
        if (a.size() == 1)
            names.assign(c->channels.begin(), c->channels.end());
        else
            names.assign(a.begin() + 1, a.end());
        if (names.empty())
            reply_sub(c, "unsubscribe", nullptr);
        for (auto& n : names) {
            if (c->channels.erase(n))
                drop_channel(c, n);
            reply_sub(c, "unsubscribe", &n);
        }
    }
    notify_state(c);
}

static void cmd_punsubscribe(RaClient* c, Db*, Args& a) {
    {
        std::lock_guard<std::mutex> g(g_psmu);
        std::vector<std::string> names;
        if (a.size() == 1)
            names.assign(c->patterns.begin(), c->patterns.end());
        else
            names.assign(a.begin() + 1, a.end());
        if (names.empty())
            reply_sub(c, "punsubscribe", nullptr);
        for (auto& n : names) {
            if (c->patterns.erase(n))
                drop_pattern(c, n);
            reply_sub(c, "punsubscribe", &n);
        }
    }
    notify_state(c);
}

static void cmd_publish(RaClient* c, Db*, Args& a) {
    int n;
    {
        std::lock_guard<std::mutex> g(g_psmu);
        n = deliver(a[1], a[2]);
    }
    add_int(c, n);
    // Other hosts get the message through the daemon, which takes only a non-empty channel and message.
    if (g_cb.pubsub && c->cookie && !c->replica && !a[1].empty() && !a[2].empty())
        g_cb.pubsub(c, sub_count(c) ? 1 : 0, 0, a[1].data(), a[1].size(), a[2].data(), a[2].size());
}

void pubsub_unsubscribe_all(RaClient* c) {
    std::lock_guard<std::mutex> g(g_psmu);
    for (auto& ch : c->channels)
        drop_channel(c, ch);
    for (auto& p : c->patterns)
        drop_pattern(c, p);
    c->channels.clear();
    c->patterns.clear();
}

static const char* const kPubsubHelp[] = {
    "PUBSUB <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "CHANNELS [<pattern>]",
    "    Return the currently active channels matching a <pattern> (default: '*').",
    "NUMPAT",
    "    Return number of subscriptions to patterns.",
    "NUMSUB [<channel> ...]",
    "    Return the number of subscribers for the specified channels, excluding",
    "    pattern subscriptions(default: no channels).",
    "SHARDCHANNELS [<pattern>]",
    "    Return the currently active shard level channels matching a <pattern> (default: '*').",
    "SHARDNUMSUB [<shardchannel> ...]",
    "    Return the number of subscribers for the specified shard level channel(s)",
    "HELP",
    "    Prints this help.",
};

// PUBSUB CHANNELS|NUMSUB|NUMPAT|SHARDCHANNELS|SHARDNUMSUB|HELP: the subscriptions of this host's clients (no
// shard channels are kept).
static void cmd_pubsub(RaClient* c, Db*, Args& a) {
    const std::string& sub = a[1];
    bool chans = eq_nocase(sub, "channels"), shard = eq_nocase(sub, "shardchannels");
    if ((chans || shard) && a.size() <= 3) {
        std::vector<std::string> out;
        if (chans) {
            std::lock_guard<std::mutex> g(g_psmu);
            for (auto& kv : g_channels)
                if (a.size() == 2 || glob_match(a[2], kv.first))
                    out.push_back(kv.first);
        }
        add_array(c, (long long)out.size());
        for (auto& ch : out)
            add_bulk(c, ch);
    } else if (eq_nocase(sub, "numsub") || eq_nocase(sub, "shardnumsub")) {
        bool plain = eq_nocase(sub, "numsub");
        add_array(c, (long long)(a.size() - 2) * 2);
        std::lock_guard<std::mutex> g(g_psmu);
        for (size_t i = 2; i < a.size(); i++) {
            add_bulk(c, a[i]);
            auto it = plain ? g_channels.find(a[i]) : g_channels.end();
            add_int(c, it == g_channels.end() ? 0 : (long long)it->second.size());
        }
    } else if (eq_nocase(sub, "numpat") && a.size() == 2) {
        std::lock_guard<std::mutex> g(g_psmu);
        long long n = 0;
        for (auto& kv : g_patterns)
            n += (long long)kv.second.size();
        add_int(c, n);
    } else if (eq_nocase(sub, "numpat")) {
        add_error(c, "ERR wrong number of arguments for 'pubsub|numpat' command");
    } else if (eq_nocase(sub, "help") && a.size() == 2) {
        add_array(c, (long long)(sizeof kPubsubHelp / sizeof *kPubsubHelp));
        for (const char* l : kPubsubHelp)
            add_status(c, l);
    } else if (chans || shard) {
        add_error(c, "ERR unknown subcommand or wrong number of arguments for '" + sub.substr(0, 128) +
                         "'. Try PUBSUB HELP.");
    } else {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try PUBSUB HELP.");
    }
}

void register_pubsub_commands(std::vector<Cmd>& t) {
    const char* ps = "@pubsub @slow";
    t.push_back({"subscribe", -2, F_PUBSUB | F_SUBOK, 0, 0, 0, cmd_subscribe, RA_CMD_PUBSUB, ps});
    t.push_back({"unsubscribe", -1, F_PUBSUB | F_SUBOK, 0, 0, 0, cmd_unsubscribe, RA_CMD_PUBSUB, ps});
    t.push_back({"psubscribe", -2, F_PUBSUB | F_SUBOK, 0, 0, 0, cmd_psubscribe, RA_CMD_PUBSUB, ps});
    t.push_back({"punsubscribe", -1, F_PUBSUB | F_SUBOK, 0, 0, 0, cmd_punsubscribe, RA_CMD_PUBSUB, ps});
    t.push_back({"publish", 3, F_PUBSUB, 0, 0, 0, cmd_publish, RA_CMD_PUBSUB, "@pubsub @fast"});
    t.push_back({"pubsub", -2, F_SERVER, 0, 0, 0, cmd_pubsub, RA_CMD_SERVER, "@pubsub @slow"});
}

} // namespace ra

using namespace ra;

int RaPublishMessage(const char* channel, size_t channel_len, const char* message, size_t message_len) {
    if (!channel || (!message && message_len))
        return -1;
    if (g_cb.lock)
        g_cb.lock(nullptr, 1);
    int n;
    {
        std::lock_guard<std::mutex> g(g_psmu);
        n = deliver(std::string_view(channel, channel_len),
                    std::string_view(message ? message : "", message_len));
    }
    if (g_cb.lock)
        g_cb.lock(nullptr, 0);
    return n;
}
