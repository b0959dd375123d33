// A recording stand-in for the request service above the partition layer (test support, never installed).
// It registers as the partition event callback, keeps each partition held here as a map of keys to values
// with its update id, applies updates at the master and at replicas, answers reads, streams a partition's
// objects as state when the replication layer asks for them, stores received state, and records every event
// so that tests can check sequences. Requests are built as the layer expects them: a 288-byte header followed
// by the object (key and value lengths, key, value).
#pragma once

#include "partition/part_int.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace part_test {

struct Evt {
    int code;
    ULONG partno;
    REPL_UID value;
    LONG result; // the header's result word where a header came with the event
    LONG refs;   // the header's reference count as the event saw it (-1: no header)
};

struct Applied {
    REPL_UID update_id;
    std::string key, value;
};

struct Store {
    std::map<std::string, std::pair<std::string, REPL_UID>> objs; // key -> value, update id
    REPL_UID update_id = REPL_NULL_UID;
    std::vector<Applied> log; // updates in the order they were applied here
    bool master = false;
};

// A request in flight from this host.
struct Waiter {
    std::vector<UCHAR> buf; // the header block
    bool done = false, released = false;
    bool waited = false; // a caller waits for it and drops it; otherwise it goes when done and released
    LONG result = 0;
    REPL_UID value = 0;
    std::string read_value;
    bool found = false;
};

class Standin {
public:
    Standin() = default;
    ~Standin();
    // The callback and its user data for Part_init.
    static int evt_cb(void* user, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value,
                      PART_USER_HDR* phdr, ULONG len, uintptr_t extra);
    void attach(PART_STATE* ppart) { ppart_ = ppart; }

    // Requests: the result of the request (the header's result word), or -1000 when it did not end in time.
    LONG update(ULONG partno, const std::string& key, const std::string& value, int timeout_ms = 20000,
                UCHAR option = 0, REPL_UID* pvalue = nullptr);
    // Starts an update and returns at once; wait_all waits for every request started so.
    int update_async(ULONG partno, const std::string& key, const std::string& value);
    bool wait_all(int timeout_ms);
    // The next read of the partition from another host starts update_async(partno, key, value) while it is
    // being answered, so that the update waits in the master's queue behind the read.
    void behind_next_remote_read(ULONG partno, const std::string& key, const std::string& value);
    // The next event code of the partition runs f on the thread that raised it, after it was recorded.
    void on_next_event(int code, ULONG partno, std::function<void()> f);
    LONG read(ULONG partno, const std::string& key, std::string* value, int timeout_ms = 20000);
    // An update carrying the lock-request ticket tkt; the master's decision on it is set_lock_verdict's.
    LONG lock(ULONG partno, const std::string& key, const std::string& value, ULONG tkt,
              int timeout_ms = 20000, REPL_UID* pvalue = nullptr);
    void set_lock_verdict(int v) { lock_verdict_ = v; }

    // What this host holds.
    bool has_store(ULONG partno);
    Store store(ULONG partno);
    std::vector<Evt> events();
    size_t count(int code, ULONG partno = PART_DEF_MAXPART);
    bool wait_event(int code, ULONG partno, int timeout_ms, size_t n = 1);
    // Waits until the partition's store holds n objects and the update id u.
    bool wait_store(ULONG partno, size_t n, REPL_UID u, int timeout_ms);
    bool wait_master_ready(ULONG partno, int timeout_ms);
    // Requests still holding a header.
    size_t in_flight();

private:
    int on_event(PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value, PART_USER_HDR* h, ULONG len,
                 uintptr_t extra);
    void apply(ULONG partno, PART_USER_HDR* h, ULONG len, REPL_UID value);
    void release(PART_USER_HDR* h);
    void supply(PART_PDESCR* ppd, ULONG stream, REPL_UID from, bool full);
    void state_object(PART_PDESCR* ppd, PART_USER_HDR* h, ULONG len);
    Waiter* start(ULONG partno, bool upd, const std::string& key, const std::string& value, UCHAR option,
                  bool waited, ULONG tkt = PART_NULL_LOCK_TKT);
    // The waiter leaves when nobody needs it any more (mu_ held).
    void drop_if_unused(Waiter* w);
    LONG wait_done(Waiter* w, int timeout_ms, REPL_UID* pvalue, std::string* pread);
    void finish(Waiter* w);

    PART_STATE* ppart_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<ULONG, Store> stores_;
    std::vector<Evt> events_;
    std::vector<Waiter*> waiters_;
    std::vector<std::thread> suppliers_;
    std::map<PART_USER_HDR*, std::vector<UCHAR>*> own_bufs_; // state and read-reply buffers sent from here
    ULONG next_req_id_ = 1;
    std::atomic<int> lock_verdict_{1}; // the answer to a lock request's decision at the master
    struct Behind {
        ULONG partno;
        std::string key, value;
    };
    std::vector<Behind> behind_; // see behind_next_remote_read
    struct Hook {
        int code;
        ULONG partno;
        std::function<void()> f;
    };
    std::vector<Hook> hooks_; // see on_next_event
};

// Object layout after the header: key length, value length, key, value.
std::vector<UCHAR> make_object(const std::string& key, const std::string& value);
// Copies bytes of a header block (a flat buffer or a received message) from an offset.
void copy_out(PART_USER_HDR* h, ULONG off, ULONG len, void* out);
bool parse_object(PART_USER_HDR* h, ULONG len, std::string* key, std::string* value);

} // namespace part_test
