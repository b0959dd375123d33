// Threads as the daemon uses them: each database is run under its own lock by several threads, blocked pops
// are served by pushes from other threads and time out through a timer thread, blocked clients are freed
// while pushes go on, and published messages reach subscribers that read on their own threads. Every pushed
// value is popped exactly once and every message arrives once.
#include "resp/ra.h"
#include "resp_test_util.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace resp_test;

namespace {

struct DbBox {
    RaDb* db = nullptr;
    std::mutex lock; // the store lock of the daemon
};

struct Conn {
    DbBox* box = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    int signals = 0;
    int served = 0; // blocked pops served by someone else's push
    bool timed_out = false;
    std::string written; // filled on the client's own thread by RaWriteToClient
};

Conn* conn(RaClient* c) {
    return static_cast<Conn*>(RaGetClientCookie(c));
}

long writer(RaClient* c, const char* b, size_t n) {
    if (Conn* k = conn(c))
        k->written.append(b, n);
    return (long)n;
}

int hashslot(RaClient* c, int, int, int kind) {
    if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
        return 0;
    RaSetClientDb(c, conn(c)->box->db);
    return RaFinishCommand(c, 1);
}

void wake(RaClient* c, bool timeout, bool served = false) {
    Conn* k = conn(c);
    std::lock_guard<std::mutex> g(k->mu);
    k->signals++;
    if (served)
        k->served++;
    if (timeout)
        k->timed_out = true;
    k->cv.notify_all();
}

int block_cb(RaClient* c, int signal) {
    if (signal != RA_SIGNAL_BLOCK)
        wake(c, signal == RA_SIGNAL_TIMEDOUT, signal == RA_SIGNAL_UNBLOCKED);
    return 1;
}

int pubsub_cb(RaClient* c, int, int signal, const char*, size_t, const char*, size_t) {
    if (signal)
        wake(c, false);
    return 1;
}

std::atomic<long> g_notices{0};
void change_cb(const char*, size_t, int, RaDb*) {
    g_notices++;
}

RaClient* make_client(Conn& k) {
    RaClient* c = RaCreateClient();
    RaSetClientCookie(c, &k);
    return c;
}

// Feeds bytes under the database lock, as the daemon runs a command under the store lock.
void feed_locked(RaClient* c, DbBox& box, const std::string& bytes) {
    std::lock_guard<std::mutex> g(box.lock);
    char* buf;
    size_t room;
    void* arg;
    size_t off = 0;
    while (off < bytes.size()) {
        RaPrepareClientRead(c, &buf, &room, &arg);
        size_t n = std::min(room, bytes.size() - off);
        memcpy(buf, bytes.data() + off, n);
        off += n;
        RaProcessClientRead(c, n, arg);
    }
}

TEST(RespThreads, BlockingPopsAndPublishAcrossThreads) {
    RaInit();
    RaInstallWriterCallback(writer);
    RaInstallCmdHashslotCallback(hashslot);
    RaInstallBlockCallback(block_cb);
    RaInstallPubsubCallback(pubsub_cb);
    RaInstallChangeNotificationCallback(change_cb);

    constexpr int kDbs = 3, kValues = 3000, kMessages = 2000, kSubs = 3;
    DbBox boxes[kDbs];
    for (auto& b : boxes)
        b.db = RaCreateDb();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> popped(kDbs);
    std::vector<std::mutex> popped_mu(kDbs);
    std::vector<std::atomic<int>> consumed(kDbs); // values taken by anyone, including freed clients
    auto record = [&](int d, const std::string& out) {
        for (auto& r : split_replies(out)) {
            Reply p = parse_reply(r);
            if (p.type == '*' && p.elems.size() == 2) {
                std::lock_guard<std::mutex> g(popped_mu[d]);
                EXPECT_TRUE(popped[d].insert(p.elems[1].str).second) << "popped twice: " << p.elems[1].str;
                consumed[d]++;
            }
        }
    };

    // The timer thread of the daemon.
    std::thread timer([&] {
        while (!stop)
            RaCheckTimedOutClients();
    });

    for (int d = 0; d < kDbs; d++) {
        DbBox& box = boxes[d];
        // Pusher.
        threads.emplace_back([&box] {
            Conn k;
            k.box = &box;
            RaClient* c = make_client(k);
            for (int i = 0; i < kValues; i++)
                feed_locked(c, box, encode({"RPUSH", i % 2 ? "{q}a" : "{q}b", "v" + std::to_string(i)}));
            RaFreeClient(c);
        });
        // Popper: blocks with short time-outs until every value is taken.
        threads.emplace_back([&, d] {
            Conn k;
            k.box = &box;
            RaClient* c = make_client(k);
            int round = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (consumed[d] < kValues && std::chrono::steady_clock::now() < deadline) {
                int before;
                {
                    std::lock_guard<std::mutex> g(k.mu);
                    before = k.signals;
                }
                std::string timeout = (round++ % 2 == 0) ? "0.001" : "0.05";
                feed_locked(c, box, encode({"BLPOP", "{q}a", "{q}b", timeout}));
                if (RaClientIsBlocked(c)) {
                    std::unique_lock<std::mutex> g(k.mu);
                    k.cv.wait_until(g, deadline, [&] { return k.signals > before; });
                    if (k.timed_out) {
                        k.timed_out = false;
                        g.unlock();
                        std::lock_guard<std::mutex> dg(box.lock);
                        RaUnblockTimedOutClient(c, 1, 0);
                    }
                }
                RaWriteToClient(c);
                std::string out;
                out.swap(k.written);
                record(d, out);
            }
            RaFreeClient(c);
        });
        // Connections that end while blocked on the same lists, without the database lock.
        threads.emplace_back([&, d] {
            for (int i = 0; i < 300 && consumed[d] < kValues; i++) {
                Conn k;
                k.box = &box;
                RaClient* c = make_client(k);
                feed_locked(c, box, encode({"BLPOP", "{q}a", "{q}b", "0"}));
                bool was_blocked = RaClientIsBlocked(c);
                if (!was_blocked) { // answered at once or served already: the reply is here
                    RaWriteToClient(c);
                    record(d, k.written);
                }
                RaFreeClient(c);
                std::lock_guard<std::mutex> g(k.mu);
                if (was_blocked)
                    consumed[d] += k.served; // served while blocked: the value went with the freed client
            }
        });
    }

    // Subscribers read on their own threads; a publisher sends from another.
    std::atomic<int> subscribed{0};
    std::vector<int> got(kSubs, 0);
    for (int s = 0; s < kSubs; s++) {
        threads.emplace_back([&, s] {
            Conn k;
            DbBox none;
            k.box = &none;
            RaClient* c = make_client(k);
            feed_locked(c, none, encode({"SUBSCRIBE", "news"}));
            RaWriteToClient(c);
            k.written.clear();
            subscribed++;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::string pending;
            while (got[s] < kMessages && std::chrono::steady_clock::now() < deadline) {
                {
                    std::unique_lock<std::mutex> g(k.mu);
                    k.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return k.signals > 0; });
                    k.signals = 0;
                }
                RaWriteToClient(c);
                pending += k.written;
                k.written.clear();
                size_t l;
                while ((l = reply_len(pending)) != 0) {
                    got[s]++;
                    pending.erase(0, l);
                }
            }
            RaFreeClient(c);
        });
    }
    threads.emplace_back([&] {
        while (subscribed < kSubs)
            std::this_thread::yield();
        for (int i = 0; i < kMessages; i++)
            RaPublishMessage("news", 4, "m", 1);
    });

    for (auto& t : threads)
        t.join();
    stop = true;
    timer.join();
    for (int d = 0; d < kDbs; d++) {
        EXPECT_EQ(consumed[d].load(), kValues) << "db " << d;
        EXPECT_EQ(RaDbSize(boxes[d].db), 0u) << "db " << d;
    }
    for (int s = 0; s < kSubs; s++)
        EXPECT_EQ(got[s], kMessages) << "subscriber " << s;
    EXPECT_GT(g_notices.load(), 0);
    for (auto& b : boxes)
        RaFreeDb(b.db);
    RaInstallWriterCallback(nullptr);
    RaInstallCmdHashslotCallback(nullptr);
    RaInstallBlockCallback(nullptr);
    RaInstallPubsubCallback(nullptr);
    RaInstallChangeNotificationCallback(nullptr);
}

} // namespace
