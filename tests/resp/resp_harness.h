// In-process harness for the Redis-protocol library: installs recording callbacks, owns a database and
// clients, feeds request bytes and collects the replies written for each client.
#pragma once

#include "resp/ra.h"
#include "resp_test_util.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace resp_test {

struct Notice {
    const char* ptr;
    std::string key;
    int type;
    RaDb* db;
};

struct SlotCall {
    int slot, is_write, kind;
};

class Harness {
public:
    static Harness*& cur() {
        static Harness* h = nullptr;
        return h;
    }

    Harness() {
        cur() = this;
        RaInit();
        db = RaCreateDb();
        RaInstallWriterCallback(&Harness::writer);
        RaInstallCmdHashslotCallback(&Harness::hashslot);
        RaInstallBlockCallback(&Harness::block);
        RaInstallPubsubCallback(&Harness::pubsub);
        RaInstallChangeNotificationCallback(&Harness::change);
        RaInstallLockCallback(&Harness::lock);
        RaInstallSetNextDBCallback(nullptr);
        RaInstallFlushDBCallback(nullptr);
    }
    ~Harness() {
        for (RaClient* c : clients_)
            RaFreeClient(c);
        RaFreeDb(db);
        for (RaDb* d : extra_dbs)
            RaFreeDb(d);
        RaInstallWriterCallback(nullptr);
        RaInstallCmdHashslotCallback(nullptr);
        RaInstallBlockCallback(nullptr);
        RaInstallPubsubCallback(nullptr);
        RaInstallChangeNotificationCallback(nullptr);
        RaInstallLockCallback(nullptr);
        RaInstallSetNextDBCallback(nullptr);
        RaInstallFlushDBCallback(nullptr);
        RaSetLimits(RaLimits());
        RaInit();
        cur() = nullptr;
    }

    RaClient* client() {
        RaClient* c = RaCreateClient();
        RaSetClientCookie(c, this);
        clients_.push_back(c);
        return c;
    }
    // A replaying client on the given database (no connection state).
    RaClient* replica(RaDb* d) {
        RaClient* c = RaCreateClient();
        RaSetReplica(c, nullptr);
        RaSetClientDb(c, d);
        clients_.push_back(c);
        return c;
    }
    void free_client(RaClient* c) {
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (*it == c) {
                clients_.erase(it);
                break;
            }
        RaFreeClient(c);
    }

    // Feeds bytes in pieces of at most chunk bytes and returns everything written to the client.
    std::string feed(RaClient* c, const std::string& bytes, size_t chunk = 1u << 30) {
        size_t off = 0;
        last_process = 1;
        do {
            char* buf;
            size_t room;
            void* arg;
            RaPrepareClientRead(c, &buf, &room, &arg);
            size_t n = std::min({room, chunk, bytes.size() - off});
            memcpy(buf, bytes.data() + off, n);
            off += n;
            last_process = RaProcessClientRead(c, n, arg);
            last_write = RaWriteToClient(c);
        } while (off < bytes.size());
        return take(c);
    }
    std::string run(RaClient* c, const std::vector<std::string>& args) { return feed(c, encode(args)); }
    // Replies written for the client so far (taken out).
    std::string take(RaClient* c) {
        RaWriteToClient(c);
        std::string s = written[c];
        written.erase(c);
        return s;
    }

    RaDb* db = nullptr;
    std::vector<RaDb*> extra_dbs;
    std::map<RaClient*, std::string> written;
    std::vector<Notice> notices;
    std::vector<SlotCall> slot_calls;
    std::vector<std::pair<RaClient*, int>> block_signals;
    std::vector<std::pair<RaClient*, int>> pubsub_signals;
    std::vector<std::pair<std::string, std::string>> published;
    std::vector<int> lock_ops;
    int last_process = 1, last_write = 1;
    // How the hash-slot callback answers; by default every command runs on db.
    std::function<int(RaClient*, int, int, int)> on_slot;
    std::function<void(RaClient*, int)> on_block;

private:
    static long writer(RaClient* c, const char* b, size_t n) {
        cur()->written[c].append(b, n);
        return (long)n;
    }
    static int hashslot(RaClient* c, int slot, int is_write, int kind) {
        Harness* h = cur();
        h->slot_calls.push_back({slot, is_write, kind});
        if (h->on_slot)
            return h->on_slot(c, slot, is_write, kind);
        if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
            return 0;
        if (kind == RA_CMD_CHECKLOCAL)
            return 1;
        if (!RaGetClientDb(c))
            RaSetClientDb(c, h->db);
        return RaFinishCommand(c, 1);
    }
    static int block(RaClient* c, int signal) {
        Harness* h = cur();
        h->block_signals.push_back({c, signal});
        if (h->on_block)
            h->on_block(c, signal);
        return 1;
    }
    static int pubsub(RaClient* c, int active, int signal, const char* ch, size_t chl, const char* m,
                      size_t ml) {
        Harness* h = cur();
        if (ch)
            h->published.push_back({std::string(ch, chl), std::string(m, ml)});
        else
            h->pubsub_signals.push_back({c, signal});
        return 1;
    }
    static void change(const char* key, size_t keylen, int type, RaDb* d) {
        cur()->notices.push_back({key, std::string(key, keylen), type, d});
    }
    static int lock(void*, int op) {
        cur()->lock_ops.push_back(op);
        return 1;
    }
    std::vector<RaClient*> clients_;
};

} // namespace resp_test
