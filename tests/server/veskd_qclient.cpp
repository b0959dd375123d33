// veskd_qclient: a client of the store for the query tests, run inside a test host with VESK_HOME set to that
// host's daemon home: the real client library, with the host's daemon as gateway.
//   veskd_qclient load N          stores objects 0..N-1 in two applications, with two index values and a
//                                 property spec of two hashed values each
//   veskd_qclient check N         runs every query and count of the battery and compares each with the
//                                 program's own brute-force filter over objects 0..N-1
//   veskd_qclient loop N MS       runs queries and counts for MS milliseconds: each answer is exact or an
//                                 error; prints "LOOP ok err bad"
//   veskd_qclient special put     stores objects with five parents, property specs and string keys, log-queue
//                                 items and messages, then reads them back
//   veskd_qclient special verify  reads them back again (after a failover)
//   veskd_qclient malformed       sends malformed query requests on the raw service port: each is answered
//                                 with an error, and the daemon serves on
//   veskd_qclient names           lists the application names the store holds, with their ids
// Prints "OK ..." when everything did as asked, else "BAD ..." for the first thing that did not (exit 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../client/index_request.h"
#include "../client/query_blob.h"
#include "client/storlib_proto.h"
#include "vesk/vesklib.h"

#include "raw_conn.h"

namespace {

using raw_conn::connect_local;
using raw_conn::recv_all;
using raw_conn::send_all;
// A query waits 60 seconds for every partition to answer and tries five times: one that ran while
// partitions moved (a partition changing hands during the search is answered again only by the next try)
// takes that long.
constexpr int kRecvMs = 330000;

using namespace query_blob;

constexpr uint32_t kAppA = 4711, kAppB = 4712;
constexpr uint32_t kAppParents = 4721, kAppProps = 4722;

int bad(const std::string& what) {
    std::printf("BAD %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

// ---- the objects ----------------------------------------------------------------------------------------

uint32_t app_of(uint32_t i) {
    return i % 2 ? kAppB : kAppA;
}
VESK_OBJKEY key_of(uint32_t i) {
    VESK_OBJKEY k{};
    k.app_id = app_of(i);
    k.obj_id.u32_comp[0] = i * 2654435761u + 1;
    k.obj_id.u32_comp[1] = 0x51515151;
    k.obj_id.u32_comp[2] = i;
    k.obj_id.u32_comp[3] = 0x7E57;
    return k;
}
uint32_t iv0(uint32_t i) {
    return i % 7;
}
uint32_t iv1(uint32_t i) {
    return (i / 7) % 5;
}
int32_t p0(uint32_t i) {
    return int32_t(i % 11);
}
int32_t p1(uint32_t i) {
    return int32_t(i % 13);
}

Val hashed(Val v) {
    v.flags |= BLOB_VALUE_FLAG_HASHABLE;
    return v;
}

Bytes props_of(uint32_t i) {
    return prop_spec({hashed(v_i32(p0(i))), hashed(v_i32(p1(i)))},
                     {0, 1, NONE, NONE, NONE, NONE, NONE, NONE});
}

int put_one(VESKLIB_HANDLE h, uint32_t i) {
    const std::string data = "object " + std::to_string(i);
    const Bytes props = props_of(i);
    VESKLIB_EXTDATA_DESCR ext{};
    ext.pobj_data = data.data();
    ext.obj_data_len = uint32_t(data.size());
    ext.num_blocks = 1;
    ext.block_list[0] = VESKLIB_BLOCK_DESCR{props.data(), uint32_t(props.size()), MGTI_EXTDATA_PROPSPEC};
    VESK_OBJ_METADATA md{};
    for (uint16_t x = 0; x < VESKLIB_DEF_MAX_INDEX; ++x)
        md.index_spec[x].index = x;
    md.index_spec[0].flags = md.index_spec[1].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[0].value.u32_comp[0] = iv0(i);
    md.index_spec[1].value.u32_comp[0] = iv1(i);
    uint32_t status = 0;
    return Vesklib_put_obj_ext_opt(h, 0, 0, &ext, sizeof ext, VESKLIB_PUT_EXTDATA, key_of(i), nullptr, &md,
                                   &status, nullptr);
}

int load(uint32_t n) {
    constexpr int kThreads = 8;
    std::atomic<int> failed{0};
    std::atomic<uint32_t> first_bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            VESKLIB_HANDLE h = Vesklib_open();
            for (uint32_t i = uint32_t(t); i < n && failed == 0; i += kThreads) {
                int rc = put_one(h, i);
                if (rc != 1 && failed.exchange(rc) == 0)
                    first_bad = i;
            }
            Vesklib_close(h);
        });
    for (auto& t : ts)
        t.join();
    if (failed != 0)
        return bad("put " + std::to_string(first_bad) + " " + std::to_string(failed));
    std::printf("OK %u\n", n);
    return 0;
}

// ---- the queries ----------------------------------------------------------------------------------------

struct Q {
    std::string name;
    uint32_t app, kind;
    std::vector<VESK_INDEX_SPEC> specs;
    Bytes spec;
    std::function<bool(uint32_t)> keep;
};

// A query spec comparing slots with values: one clause of all (AND) or any (OR) comparisons, with the hash
// filter the index walks.
Bytes slots_equal(const std::vector<std::pair<uint16_t, int32_t>>& cmps, bool all) {
    std::vector<Val> vals{v_bytes({})};
    std::vector<uint16_t> clause{uint16_t(all ? 1 : 0)};
    Bytes expr;
    for (auto [slot, v] : cmps) {
        vals.push_back(v_i32(v));
        const uint16_t iv = uint16_t(vals.size() - 1);
        clause.insert(clause.end(), {slot, 0, iv});
        Bytes e = cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, slot, iv);
        expr = expr.empty() ? e : (all ? AND(expr, e) : OR(expr, e));
    }
    vals[0] = v_bytes(filter({clause}));
    vals.push_back(v_bytes(expr));
    return query_spec(vals, uint16_t(vals.size() - 1), 0);
}

std::vector<Q> battery() {
    return {
        {"app A", kAppA, 0, {}, {}, [](uint32_t i) { return app_of(i) == kAppA; }},
        {"all apps", MGTI_ALL_APP_IDS, 0, {}, {}, [](uint32_t) { return true; }},
        {"B index any",
         kAppB,
         VESKLIB_QUERY_INDEX_MATCH_ANY,
         {ispec(0, 3), ispec(1, 2)},
         {},
         [](uint32_t i) { return app_of(i) == kAppB && (iv0(i) == 3 || iv1(i) == 2); }},
        {"A index all",
         kAppA,
         VESKLIB_QUERY_INDEX_MATCH_ALL,
         {ispec(0, 5), ispec(1, 1)},
         {},
         [](uint32_t i) { return app_of(i) == kAppA && iv0(i) == 5 && iv1(i) == 1; }},
        {"B index all of one",
         kAppB,
         VESKLIB_QUERY_INDEX_MATCH_ALL,
         {ispec(1, 4)},
         {},
         [](uint32_t i) { return app_of(i) == kAppB && iv1(i) == 4; }},
        {"A property",
         kAppA,
         VESKLIB_QUERY_USE_QUERY_SPEC,
         {},
         slots_equal({{0, 7}}, false),
         [](uint32_t i) { return app_of(i) == kAppA && p0(i) == 7; }},
        {"B properties all",
         kAppB,
         VESKLIB_QUERY_USE_QUERY_SPEC,
         {},
         slots_equal({{0, 3}, {1, 5}}, true),
         [](uint32_t i) { return app_of(i) == kAppB && p0(i) == 3 && p1(i) == 5; }},
        {"all apps properties any",
         MGTI_ALL_APP_IDS,
         VESKLIB_QUERY_USE_QUERY_SPEC,
         {},
         slots_equal({{1, 12}, {0, 10}}, false),
         [](uint32_t i) { return p1(i) == 12 || p0(i) == 10; }},
    };
}

// Runs one query or count: 1 with the object numbers listed (or counted), else the client library's result.
int run_query(VESKLIB_HANDLE h, const Q& q, bool count, std::vector<uint32_t>* ids, uint32_t* pcount) {
    Bytes req = index_request(count, q.app, q.kind, q.spec, q.specs);
    uint32_t len = 0;
    int rc = Vesklib_invoke(h, 0, reinterpret_cast<VESK_INDEX_HDR*>(req.data()), uint32_t(req.size()), &len);
    if (rc != 1)
        return rc;
    Bytes out(len);
    if (len < 8 || Vesklib_get_read_data(h, out.data(), len) != 1)
        return -1000;
    uint32_t op = 0, n = 0;
    std::memcpy(&op, out.data(), 4);
    std::memcpy(&n, out.data() + 4, 4);
    *pcount = n;
    if (count)
        return op == VESKLIB_INDEX_OP_COUNT && len == 8 ? 1 : -1001;
    if (op != VESKLIB_INDEX_OP_QUERY || len != 8 + n * sizeof(VESK_OBJKEY))
        return -1002;
    ids->clear();
    for (uint32_t k = 0; k < n; ++k) {
        VESK_OBJKEY key;
        std::memcpy(&key, out.data() + 8 + k * sizeof key, sizeof key);
        ids->push_back(key.obj_id.u32_comp[2]);
    }
    return 1;
}

// Of up to 50 objects a query left out, how many the store still reads back: a short list of objects the
// store holds is the query's fault, one of objects the store lost is not.
std::string missing_read_back(VESKLIB_HANDLE h, const std::set<uint32_t>& want,
                              const std::set<uint32_t>& have) {
    int tried = 0, held = 0;
    for (uint32_t i : want) {
        if (have.count(i) != 0)
            continue;
        uint32_t len = 0;
        if (Vesklib_read_obj(h, 0, &len, key_of(i)) == 1) {
            ++held;
            Bytes d(len);
            if (len != 0)
                Vesklib_get_read_data(h, d.data(), len);
        }
        if (++tried == 50)
            break;
    }
    return "; of " + std::to_string(tried) + " left out the store reads back " + std::to_string(held);
}

// Whether an answer is exactly the brute-force filter's: "" when it is, else what differs.
std::string compare(VESKLIB_HANDLE h, const Q& q, uint32_t n, bool count, const std::vector<uint32_t>& ids,
                    uint32_t got) {
    std::set<uint32_t> want;
    for (uint32_t i = 0; i < n; ++i)
        if (q.keep(i))
            want.insert(i);
    if (count)
        return got == want.size() ? ""
                                  : "count " + std::to_string(got) + " want " + std::to_string(want.size());
    std::set<uint32_t> have(ids.begin(), ids.end());
    if (have.size() != ids.size())
        return "a key listed twice";
    if (have != want)
        return "listed " + std::to_string(have.size()) + " want " + std::to_string(want.size()) +
               missing_read_back(h, want, have);
    return "";
}

int check(uint32_t n) {
    VESKLIB_HANDLE h = Vesklib_open();
    int nq = 0;
    for (const Q& q : battery())
        for (bool count : {false, true}) {
            std::vector<uint32_t> ids;
            uint32_t got = 0;
            int rc = run_query(h, q, count, &ids, &got);
            if (rc != 1)
                return bad(q.name + (count ? " count" : " query") + " rc " + std::to_string(rc));
            std::string diff = compare(h, q, n, count, ids, got);
            if (!diff.empty())
                return bad(q.name + (count ? " count: " : " query: ") + diff);
            ++nq;
        }
    Vesklib_close(h);
    std::printf("OK %d\n", nq);
    return 0;
}

int loop(uint32_t n, long ms) {
    VESKLIB_HANDLE h = Vesklib_open();
    const std::vector<Q> qs = battery();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int ok = 0, err = 0, wrong = 0;
    std::string first_wrong;
    for (size_t k = 0; std::chrono::steady_clock::now() < end; ++k) {
        const Q& q = qs[k % qs.size()];
        const bool count = (k / qs.size()) % 2 == 1;
        std::vector<uint32_t> ids;
        uint32_t got = 0;
        int rc = run_query(h, q, count, &ids, &got);
        if (rc != 1) {
            ++err;
            if (rc <= -1000) // an answer the library took that is no key list
                ++wrong;
            continue;
        }
        std::string diff = compare(h, q, n, count, ids, got);
        if (diff.empty()) {
            ++ok;
        } else {
            ++wrong;
            if (first_wrong.empty())
                first_wrong = q.name + ": " + diff;
        }
    }
    Vesklib_close(h);
    std::printf("LOOP %d %d %d %s\n", ok, err, wrong, first_wrong.c_str());
    return wrong == 0 ? 0 : 1;
}

// ---- special reads ----------------------------------------------------------------------------------------

constexpr uint32_t kNumSpecial = 12;
constexpr uint32_t kSvrFnAddLog = 1, kSvrFnGetLog = 2, kSvrFnAddMsg = 3, kSvrFnGetMsgs = 4;

VESK_OBJKEY simple_key(uint32_t app, uint32_t i) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = i * 2246822519u + 7;
    k.obj_id.u32_comp[1] = i;
    return k;
}

uint32_t app_named(const char* name) {
    uint32_t id = 0;
    if (Vesklib_convert_appname_to_app_id(name, uint32_t(std::strlen(name)), &id) != 1)
        return 0;
    return id;
}

// A one-key operation of the server invocation grid on a queue object: the data after the result record.
int queue_op(VESKLIB_HANDLE h, const VESK_OBJKEY& k, uint32_t fn, const Bytes& params, Bytes* out) {
    struct {
        VESK_INDEX_HDR q;
        VESK_OBJKEY key;
    } r{};
    r.q.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    r.q.app_id = k.app_id;
    r.q.num_index = 1;
    r.q.invoke_op = fn;
    r.q.invgrid_id = Vesklib_get_ig_id("__orvellan_svr_inv_IG");
    r.q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    const uint32_t plen = uint32_t(params.size());
    const void* paddr = params.data();
    std::memcpy(reinterpret_cast<uint8_t*>(&r.q.params_key), &plen, sizeof plen);
    std::memcpy(reinterpret_cast<uint8_t*>(&r.q.params_key) + VESK_PARAMS_ADDR_OFFSET, &paddr, sizeof paddr);
    r.key = k;
    uint32_t len = 0;
    int rc = Vesklib_invoke(h, 0, &r.q, sizeof r, &len);
    if (rc != 1)
        return rc;
    Bytes all(len);
    if (len < sizeof(VESK_INVOKE_RESULT) || Vesklib_get_read_data(h, all.data(), len) != 1)
        return -1000;
    VESK_INVOKE_RESULT res;
    std::memcpy(&res, all.data(), sizeof res);
    if (res.reserved != VESKLIB_INDEX_OP_INVOKE_ONE_KEY || res.num_successful != 1)
        return -1001;
    if (out != nullptr)
        out->assign(all.begin() + sizeof res, all.end());
    return 1;
}

// The payloads of queue items as a read returns them: a 12-byte item header, then its payload.
struct Item {
    uint32_t time;
    std::string payload;
};
std::vector<Item> items_of(const Bytes& b) {
    std::vector<Item> v;
    for (size_t off = 0; off + 12 <= b.size();) {
        uint32_t t, len;
        std::memcpy(&t, b.data() + off + 4, 4);
        std::memcpy(&len, b.data() + off + 8, 4);
        if (off + 12 + len > b.size())
            break;
        v.push_back(Item{t, std::string(b.begin() + long(off) + 12, b.begin() + long(off + 12 + len))});
        off += 12 + len;
    }
    return v;
}

Bytes item(const std::string& payload) {
    Bytes b(4 + payload.size(), 0);
    b[0] = 1;
    b[1] = 2;
    std::memcpy(b.data() + 4, payload.data(), payload.size());
    return b;
}

std::string wide(const std::string& s) {
    std::string w;
    for (char c : s) {
        w.push_back(c);
        w.push_back(0);
    }
    return w;
}

// The data a read left waiting (its length known only once the read returned).
int read_all(VESKLIB_HANDLE h, int rc, const uint32_t& len, Bytes* out) {
    if (rc < 1)
        return rc;
    out->resize(len);
    return len == 0 ? 1 : Vesklib_get_read_data(h, out->data(), len);
}

int special_put(VESKLIB_HANDLE h) {
    for (uint32_t i = 0; i < kNumSpecial; ++i) {
        // Five parents: two in the record, three in the parents block.
        std::vector<VESK_OBJKEY> parents;
        for (uint32_t p = 0; p < 5; ++p) {
            parents.push_back(simple_key(kAppParents, 1000 + i * 10 + p));
            int rc = Vesklib_store_obj(h, 0, "parent", 6, 0, parents.back());
            if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS)
                return bad("parent " + std::to_string(rc));
        }
        VESKLIB_OBJ_PARAMS_EXT prm{};
        prm.num_parents = 5;
        prm.parent_list[0] = parents[0];
        prm.parent_list[1] = parents[1];
        VESKLIB_EXTDATA_DESCR ext{};
        const std::string data = "child " + std::to_string(i);
        ext.pobj_data = data.data();
        ext.obj_data_len = uint32_t(data.size());
        ext.num_blocks = 1;
        ext.block_list[0] =
            VESKLIB_BLOCK_DESCR{parents.data() + 2, 3 * sizeof(VESK_OBJKEY), MGTI_EXTDATA_PARENTS};
        uint32_t status = 0;
        int rc = Vesklib_put_obj_ext_opt(h, 0, 0, &ext, sizeof ext, VESKLIB_PUT_EXTDATA,
                                         simple_key(kAppParents, i), &prm, nullptr, &status, nullptr);
        if (rc != 1)
            return bad("child " + std::to_string(rc));
        // Properties.
        const Bytes props = props_of(i);
        ext = VESKLIB_EXTDATA_DESCR{};
        ext.pobj_data = data.data();
        ext.obj_data_len = uint32_t(data.size());
        ext.num_blocks = 1;
        ext.block_list[0] = VESKLIB_BLOCK_DESCR{props.data(), uint32_t(props.size()), MGTI_EXTDATA_PROPSPEC};
        rc = Vesklib_put_obj_ext_opt(h, 0, 0, &ext, sizeof ext, VESKLIB_PUT_EXTDATA, simple_key(kAppProps, i),
                                     nullptr, nullptr, &status, nullptr);
        if (rc != 1)
            return bad("props " + std::to_string(rc));
        // A string key.
        VESK_OBJKEY sk{};
        const std::string name = "special name " + std::to_string(i);
        if (Vesklib_make_string_key("h30_strings", name.c_str(), nullptr, &sk) != 1)
            return bad("string key");
        const std::string w = wide(name);
        ext = VESKLIB_EXTDATA_DESCR{};
        ext.pobj_data = data.data();
        ext.obj_data_len = uint32_t(data.size());
        ext.num_blocks = 1;
        ext.block_list[0] = VESKLIB_BLOCK_DESCR{w.data(), uint32_t(w.size()), MGTI_EXTDATA_KEYSTRING};
        rc = Vesklib_put_obj_ext_opt(h, 0, 0, &ext, sizeof ext, VESKLIB_PUT_EXTDATA, sk, nullptr, nullptr,
                                     &status, nullptr);
        if (rc != 1)
            return bad("string key put " + std::to_string(rc));
    }
    return 0;
}

// The log and message queues: the first batch of items, and after the clock moved on a second one that a read
// since the first batch's newest time returns alone.
int queues_put(VESKLIB_HANDLE h) {
    const uint32_t logq = app_named("__orvellan_logging"), msgq = app_named("__orvellan_Webgatekeeper");
    if (logq == 0 || msgq == 0)
        return bad("queue applications");
    for (uint32_t i = 0; i < kNumSpecial; ++i) {
        const VESK_OBJKEY lk = simple_key(logq, i), mk = simple_key(msgq, i);
        for (int j = 0; j < 3; ++j) {
            int rc = queue_op(h, lk, kSvrFnAddLog,
                              item("log " + std::to_string(i) + " a" + std::to_string(j)), nullptr);
            if (rc != 1)
                return bad("log add " + std::to_string(rc));
            rc = queue_op(h, mk, kSvrFnAddMsg, item("msg " + std::to_string(i) + " " + std::to_string(j)),
                          nullptr);
            if (rc != 1)
                return bad("msg add " + std::to_string(rc));
        }
        Bytes out;
        const uint32_t zero = 0;
        int rc = queue_op(
            h, lk, kSvrFnGetLog,
            Bytes(reinterpret_cast<const uint8_t*>(&zero), reinterpret_cast<const uint8_t*>(&zero) + 4),
            &out);
        std::vector<Item> first = items_of(out);
        if (rc != 1 || first.size() != 3)
            return bad("log read " + std::to_string(rc) + " " + std::to_string(first.size()));
        uint32_t newest = 0;
        for (const Item& it : first)
            newest = std::max(newest, it.time);
        while (uint32_t(time(nullptr)) <= newest)
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the store stamps whole seconds
        for (int j = 0; j < 2; ++j)
            if ((rc = queue_op(h, lk, kSvrFnAddLog,
                               item("log " + std::to_string(i) + " b" + std::to_string(j)), nullptr)) != 1)
                return bad("log add b " + std::to_string(rc));
        rc = queue_op(
            h, lk, kSvrFnGetLog,
            Bytes(reinterpret_cast<const uint8_t*>(&newest), reinterpret_cast<const uint8_t*>(&newest) + 4),
            &out);
        std::vector<Item> later = items_of(out);
        if (rc != 1 || later.size() != 2 || later[0].payload != "log " + std::to_string(i) + " b0")
            return bad("log read since " + std::to_string(rc) + " " + std::to_string(later.size()));
    }
    return 0;
}

int special_verify(VESKLIB_HANDLE h) {
    const uint32_t logq = app_named("__orvellan_logging"), msgq = app_named("__orvellan_Webgatekeeper");
    for (uint32_t i = 0; i < kNumSpecial; ++i) {
        // Metadata: 448 bytes and the three parents beyond the record's two.
        uint32_t len = 0;
        Bytes md;
        int rc = read_all(h, Vesklib_read_metadata(h, 0, 0, 0, &len, simple_key(kAppParents, i)), len, &md);
        if (rc != 1 || md.size() != sizeof(VESK_OBJ_METADATA) + 3 * sizeof(VESK_OBJKEY))
            return bad("metadata " + std::to_string(rc) + " " + std::to_string(md.size()));
        VESK_OBJ_METADATA m;
        std::memcpy(&m, md.data(), sizeof m);
        if (m.num_parents != 5 || m.parent_list[0].obj_id.u32_comp[1] != 1000 + i * 10 ||
            m.parent_list[1].obj_id.u32_comp[1] != 1000 + i * 10 + 1)
            return bad("metadata parents " + std::to_string(m.num_parents));
        for (uint32_t p = 0; p < 3; ++p) {
            VESK_OBJKEY k;
            std::memcpy(&k, md.data() + sizeof m + p * sizeof k, sizeof k);
            if (k.obj_id.u32_comp[1] != 1000 + i * 10 + 2 + p || k.app_id != kAppParents)
                return bad("metadata extra parent " + std::to_string(p));
        }
        if (m.size != ("child " + std::to_string(i)).size())
            return bad("metadata size " + std::to_string(m.size));
        // Properties.
        VESK_OBJKEY pk = simple_key(kAppProps, i);
        pk.app_id |= 0x90000000u;
        Bytes props;
        rc = read_all(h, Vesklib_read_obj(h, 0, &len, pk), len, &props);
        if (rc != 1 || props != props_of(i))
            return bad("properties " + std::to_string(rc) + " " + std::to_string(props.size()));
        // Key strings.
        VESK_OBJKEY sk{};
        const std::string name = "special name " + std::to_string(i);
        Vesklib_make_string_key("h30_strings", name.c_str(), nullptr, &sk);
        Bytes ks;
        rc = read_all(h, Vesklib_read_keystring(h, 0, &len, sk), len, &ks);
        if (rc != 1 || std::string(ks.begin(), ks.end()) != wide(name))
            return bad("key string " + std::to_string(rc) + " " + std::to_string(ks.size()));
        // The log's five items, and the messages: by the one-key operations and by a plain read.
        const uint32_t zero = 0;
        Bytes out;
        rc = queue_op(
            h, simple_key(logq, i), kSvrFnGetLog,
            Bytes(reinterpret_cast<const uint8_t*>(&zero), reinterpret_cast<const uint8_t*>(&zero) + 4),
            &out);
        std::vector<Item> items = items_of(out);
        const std::vector<std::string> want_log = {"a0", "a1", "a2", "b0", "b1"};
        if (rc != 1 || items.size() != want_log.size())
            return bad("log " + std::to_string(rc) + " " + std::to_string(items.size()));
        for (size_t j = 0; j < items.size(); ++j)
            if (items[j].payload != "log " + std::to_string(i) + " " + want_log[j])
                return bad("log item " + items[j].payload);
        Bytes plain;
        rc = read_all(h, Vesklib_read_obj(h, 0, &len, simple_key(logq, i)), len, &plain);
        if (rc != 1 || items_of(plain).size() != want_log.size())
            return bad("log by a plain read " + std::to_string(rc));
        rc = queue_op(h, simple_key(msgq, i), kSvrFnGetMsgs, {}, &out);
        items = items_of(out);
        if (rc != 1 || items.size() != 3)
            return bad("messages " + std::to_string(rc) + " " + std::to_string(items.size()));
        for (size_t j = 0; j < items.size(); ++j)
            if (items[j].payload != "msg " + std::to_string(i) + " " + std::to_string(j))
                return bad("message " + items[j].payload);
    }
    return 0;
}

int special(const std::string& what) {
    VESKLIB_HANDLE h = Vesklib_open();
    int rc = 0;
    if (what == "put")
        rc = special_put(h) || queues_put(h);
    if (rc == 0)
        rc = special_verify(h);
    Vesklib_close(h);
    if (rc == 0)
        std::printf("OK %s\n", what.c_str());
    return rc;
}

// ---- malformed requests on the raw service port
// ---------------------------------------------------------------

CLMSG_HDR raw_hdr(uint32_t app, uint32_t body, uint32_t params = 0) {
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = uint32_t(getpid());
    h.init_count = 1;
    h.msg_type = CLMSG_INVOKE_REQ_MSG;
    h.param1 = app;
    h.param3 = params;
    h.body_len = h.data_len = body;
    h.client_build = 385;
    return h;
}

// Sends a request; the reply's result, or 1000 when no reply came.
int32_t ask(int s, const CLMSG_HDR& h, const Bytes& body, Bytes* data = nullptr) {
    if (!send_all(s, &h, sizeof h) || !send_all(s, body.data(), body.size()))
        return 1000;
    CLMSG_HDR r{};
    if (!recv_all(s, &r, sizeof r, kRecvMs) || r.msg_type != CLMSG_INVOKE_RPY_MSG)
        return 1000;
    Bytes d(r.data_len);
    if (r.data_len != 0 && !recv_all(s, d.data(), d.size(), kRecvMs))
        return 1000;
    if (data != nullptr)
        *data = d;
    return r.ret_code;
}

Bytes index_req(uint32_t op, uint32_t app, uint32_t num, uint32_t kind, const Bytes& rest = {}) {
    VESK_INDEX_HDR q{};
    q.reserved = op;
    q.app_id = app;
    q.num_index = num;
    q.reserved1 = kind;
    Bytes b(sizeof q);
    std::memcpy(b.data(), &q, sizeof q);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

int malformed() {
    int s = connect_local();
    if (s < 0)
        return bad("connect");
    const Bytes good = index_req(VESKLIB_INDEX_OP_COUNT, kAppA, 0, 0);
    Bytes nine(9 * sizeof(VESK_INDEX_SPEC), 0);
    Bytes broken = slots_equal({{0, 1}}, false);
    broken[SIZEOF_BLOB_COLLECTION_HEADER] ^= 0x7F;
    struct Case {
        const char* name;
        CLMSG_HDR h;
        Bytes body;
    } cases[] = {
        {"unknown operation", raw_hdr(kAppA, 104), index_req(9, kAppA, 0, 0)},
        {"nine index specs", raw_hdr(kAppA, 104 + uint32_t(nine.size())), index_req(1, kAppA, 9, 0, nine)},
        {"a query spec that is no query blob", raw_hdr(kAppA, 104 + uint32_t(broken.size())),
         index_req(1, kAppA, uint32_t(broken.size()), 2, broken)},
        {"a request part shorter than its header", raw_hdr(kAppA, 50), Bytes(50, 0)},
        {"parameters on a query", raw_hdr(kAppA, 112, 8), index_req(1, kAppA, 0, 0, Bytes(8, 0))},
        {"a spec length beyond its bytes", raw_hdr(kAppA, 104 + uint32_t(broken.size())),
         index_req(1, kAppA, 0x7FFFFFF0u, 2, slots_equal({{0, 1}}, false))},
        {"a parameter length beyond the body", raw_hdr(kAppA, 104, 0x7FFFFFF0u), index_req(1, kAppA, 0, 0)},
    };
    cases[3].h.data_len = 50;
    for (const Case& c : cases) {
        int32_t rc = ask(s, c.h, c.body);
        if (rc != CLMSG_FAILED)
            return bad(std::string(c.name) + " answered " + std::to_string(rc));
        // The connection stays in step: a good request on it is answered.
        Bytes d;
        if ((rc = ask(s, raw_hdr(kAppA, uint32_t(good.size())), good, &d)) != 1 || d.size() != 8)
            return bad(std::string("after ") + c.name + ": " + std::to_string(rc));
    }
    // Lengths no request can have: answered, then the connection closes; nothing of the body is waited for.
    CLMSG_HDR huge = raw_hdr(kAppA, 0x7FFFFFF0u);
    int32_t rc = ask(s, huge, {});
    if (rc != CLMSG_FAILED)
        return bad("oversized answered " + std::to_string(rc));
    char c;
    pollfd pf{s, POLLIN, 0};
    if (poll(&pf, 1, 60000) <= 0 || recv(s, &c, 1, 0) != 0)
        return bad("oversized: connection not closed");
    close(s);
    // The daemon serves on.
    if ((s = connect_local()) < 0)
        return bad("reconnect");
    Bytes d;
    if ((rc = ask(s, raw_hdr(kAppA, uint32_t(good.size())), good, &d)) != 1)
        return bad("served after " + std::to_string(rc));
    close(s);
    std::printf("OK malformed\n");
    return 0;
}

int names() {
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t n = 0;
    int rc = Vesklib_read_appname_list(h, &n);
    if (rc != 1)
        return bad("names " + std::to_string(rc));
    std::vector<VESK_APPNAME_ENTRY> v(n);
    if (n != 0 && Vesklib_get_appname_data(v.data(), n) != 1)
        return bad("names data");
    std::printf("OK");
    for (const VESK_APPNAME_ENTRY& e : v)
        std::printf(" %s:%x", e.name, e.app_id);
    std::printf("\n");
    Vesklib_close(h);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: veskd_qclient load|check|loop|special|malformed|names ...\n");
        return 2;
    }
    const std::string op = argv[1];
    if (Vesklib_init() != 1)
        return bad("init");
    int rc = 2;
    if (op == "load" && argc == 3)
        rc = load(uint32_t(std::strtoul(argv[2], nullptr, 10)));
    else if (op == "check" && argc == 3)
        rc = check(uint32_t(std::strtoul(argv[2], nullptr, 10)));
    else if (op == "loop" && argc == 4)
        rc = loop(uint32_t(std::strtoul(argv[2], nullptr, 10)), std::strtol(argv[3], nullptr, 10));
    else if (op == "special" && argc == 3)
        rc = special(argv[2]);
    else if (op == "malformed")
        rc = malformed();
    else if (op == "names")
        rc = names();
    std::fflush(stdout);
    return rc;
}
