// Data sets in partition stores: chunk puts as the master and every replica apply them build the same table
// on each host; a host that received the objects by a state transfer rebuilds the table from them; chunk
// objects change only through data-set puts; malformed chunks are refused with nothing stored; a new data
// set under a key drops the chunks an earlier one left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stor_test_util.h"
#include "store/kdm.h"

namespace {

using namespace stor_test;
using Bytes = std::vector<UCHAR>;

constexpr ULONG kNhash = 13;

void put32(Bytes& b, ULONG v) {
    UCHAR x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
}
ULONG get32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Rec {
    std::string key, val;
    ULONG verno = 0;
};
Bytes chunk(UCHAR flags, const std::vector<Rec>& recs, ULONG room = 0) {
    Bytes b{flags, UCHAR(kNhash), 0, 0};
    put32(b, ULONG(recs.size()));
    put32(b, 0);
    for (const Rec& r : recs) {
        put32(b, KDM_MAGIC_BYTE | ULONG(r.key.size()) << 8);
        put32(b, r.verno);
        put32(b, ULONG(r.val.size()));
        b.insert(b.end(), r.key.begin(), r.key.end());
        b.insert(b.end(), r.val.begin(), r.val.end());
    }
    b.resize(b.size() + room);
    return b;
}

VESK_OBJKEY ds_key(ULONG part, UCHAR op, ULONG n = 0) {
    VESK_OBJKEY k = pkey(part, 0, 77);
    k.flags |= 0x40;
    k.obj_id.u8_comp[4] = op;
    k.obj_id.u32_comp[2] = n;
    k.obj_id.u32_comp[3] = 9;
    return k;
}

// A chunk put as the request service sends it. The request is freed unless the store kept it.
int put_chunk(STOR_STATE* ps, const VESK_OBJKEY& k, const Bytes& data, UCHAR mode = STOR_UPD_MODE_LOCAL) {
    STOR_MGT_STATE* m = ps->pstormgt;
    STOR_OBJDSC* d = Stor_alloc_obj(m, 0, data.data(), ULONG(data.size()), 0, 0, &k, 0, 0);
    Stor_set_obj_params(d, 0, 1, 1, 1, nullptr, nullptr);
    d->phdr->obj_flags |= STOR_OBJFLAGS_DATASET | (mode == STOR_UPD_MODE_STATE ? 0x8000u : 0u);
    int rc;
    {
        Sys_spin_guard g(&ps->st_slock);
        rc = Stor_update_obj(ps, next_uid(ps), 1, d, 0, mode, nullptr);
    }
    if (d->status != STOR_OBJ_STORED)
        Stor_free_obj(m, d);
    return rc;
}

// A data-set read with its argument: the result's data, or empty with *rc.
Bytes ds_read(STOR_STATE* ps, const VESK_OBJKEY& k, ULONG flags, const Bytes& arg, int* rc) {
    STOR_MGT_STATE* m = ps->pstormgt;
    STOR_OBJDSC* a = Stor_alloc_obj(m, 0, arg.data(), ULONG(arg.size()), 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
    STOR_OBJDSC* d = a;
    ULONG len = 0;
    *rc = Stor_read_obj(ps, 0, 0, 0, flags, 0, k, &d, &len, nullptr, nullptr);
    Bytes out;
    if (*rc == 1 && d != nullptr) {
        out.resize(stor_obj_data_len(d));
        stor_obj_read(d, Stor_hdr_len(d->phdr), out.data(), ULONG(out.size()));
        Stor_release_obj(m, d);
    }
    Stor_free_obj(m, a);
    return out;
}

// The key list as key -> value bytes, read through the store.
std::map<std::string, ULONG> keylist(STOR_STATE* ps, ULONG part, UCHAR list_op) {
    int rc;
    Bytes out = ds_read(ps, ds_key(part, list_op == KDM_IS_KVPS ? 0xA7 : 0xAA), STOR_RD_DS_KEYLIST,
                        Bytes(12, 0), &rc);
    std::map<std::string, ULONG> kl;
    EXPECT_EQ(rc, 1);
    if (rc != 1)
        return kl;
    ULONG off = 12;
    for (ULONG i = 0, n = get32(out.data() + 4); i < n; ++i) {
        const ULONG keylen = get32(out.data() + off) >> 8;
        kl[std::string(reinterpret_cast<const char*>(out.data() + off + 12), keylen)] =
            get32(out.data() + off + 8);
        off += 12 + keylen;
    }
    return kl;
}

// The puts a client makes, applied in one order at two hosts (a master and a replica).
std::vector<std::pair<UCHAR, Bytes>> workload() {
    std::vector<std::pair<UCHAR, Bytes>> w;
    w.push_back({KDM_IS_KVPS, chunk(0, {{"a", "1"}, {"b", "22"}})});
    w.push_back({KDM_IS_KVPS, chunk(0, {{"a", "333"}, {"c", "4"}})});
    w.push_back({KDM_CM_PUTKVPS_OP, chunk(0, {{"x", "first"}}, 30 * 136)});
    w.push_back({KDM_CM_PUTKVPS_OP, chunk(0, {{"y", std::string(300, 'y')}, {"z", "z"}})});
    w.push_back({KDM_CM_PUTKVPS_OP, chunk(0, {{"x", "X", KDM_OP_UPDATE}, {"y", "Y"}})});
    w.push_back({KDM_CM_PUTKVPS_OP, chunk(KDM_FLAG_REMOVE, {{"z", ""}})});
    return w;
}

// A new replica of the partition receives the stored objects of the set in update order, as they are (a
// state transfer); its table is made when it is first read.
STOR_STATE* transfer(STOR_STATE* from, ULONG part, const std::vector<UCHAR>& ops) {
    STOR_STATE* to = store(part, new_manager());
    for (UCHAR op : ops)
        for (ULONG n = 0;; ++n) {
            const VESK_OBJKEY k = ds_key(part, op, n);
            STOR_OBJDSC* o = Stor_find_obj(from, &k);
            if (o == nullptr)
                break;
            Bytes data(stor_obj_data_len(o));
            stor_obj_read(o, Stor_hdr_len(o->phdr), data.data(), ULONG(data.size()));
            EXPECT_EQ(put_chunk(to, k, data, STOR_UPD_MODE_STATE), 2);
        }
    return to;
}

// One record of a block set: its version and value ("" and 0 when absent).
std::pair<ULONG, std::string> one_record(STOR_STATE* ps, ULONG part, const std::string& key) {
    Bytes arg;
    put32(arg, KDM_MAGIC_BYTE | ULONG(key.size()) << 8);
    put32(arg, 0);
    put32(arg, 0);
    arg.insert(arg.end(), key.begin(), key.end());
    int rc;
    const Bytes got = ds_read(ps, ds_key(part, KDM_CM_PUTKVPS_OP), STOR_RD_DS_KVP, arg, &rc);
    EXPECT_EQ(rc, 1);
    if (rc != 1 || got.size() < 12 || (get32(got.data()) >> 8) == 0)
        return {0, ""};
    return {get32(got.data() + 4), std::string(got.begin() + 12 + long(key.size()), got.end())};
}

TEST(StorDataset, ReplicasBuildTheSameTableAndATransferRebuildsIt) {
    STOR_MGT_STATE* a = new_manager();
    STOR_MGT_STATE* b = new_manager();
    const ULONG part = 40;
    STOR_STATE* pa = store(part, a);
    STOR_STATE* pb = store(part, b);
    for (auto& [op, data] : workload()) {
        const int ra = put_chunk(pa, ds_key(part, op), data);
        const int rb = put_chunk(pb, ds_key(part, op), data);
        EXPECT_EQ(ra, rb);
        EXPECT_TRUE(ra == 2 || ra == 3 || (ULONG(ra) >> 24) == 0xC0) << ra;
    }
    const auto la = keylist(pa, part, KDM_IS_KVPS);
    EXPECT_EQ(la, (std::map<std::string, ULONG>{{"a", 4}, {"b", 2}, {"c", 1}}));
    EXPECT_EQ(keylist(pb, part, KDM_IS_KVPS), la);
    const auto ca = keylist(pa, part, KDM_CM_PUTKVPS_OP);
    EXPECT_EQ(ca, (std::map<std::string, ULONG>{{"x", 1}, {"y", 1}}));
    EXPECT_EQ(keylist(pb, part, KDM_CM_PUTKVPS_OP), ca);

    STOR_STATE* pc = transfer(pa, part, {UCHAR(KDM_IS_KVPS), UCHAR(KDM_CM_PUTKVPS_OP)});
    EXPECT_EQ(keylist(pc, part, KDM_IS_KVPS), la);
    EXPECT_EQ(keylist(pc, part, KDM_CM_PUTKVPS_OP), ca);
    EXPECT_EQ(one_record(pc, part, "y").second, "Y");
}

// Removals between puts are replayed where they came: a host that rebuilds the set from the transferred
// objects holds the keys, values and versions the master holds, and later puts and removals go on the same
// way on both. (A removal's object was once overwritten by the next put's, and its keys came back on the
// host that rebuilt the set.) A removal sent before the set's first put removes nothing and leaves nothing
// behind: the first put still starts the set.
TEST(StorDataset, RemovalsBetweenPutsSurviveATransfer) {
    const ULONG part = 43;
    STOR_STATE* pa = store(part, new_manager());
    const VESK_OBJKEY k0 = ds_key(part, KDM_CM_PUTKVPS_OP);
    const auto reply = [](int rc) { return ULONG(rc) >> 24 == 0xC0 ? ULONG(rc) & 0xFFFFFF : 0; };
    EXPECT_EQ(reply(put_chunk(pa, k0, chunk(KDM_FLAG_REMOVE, {{"a", ""}}))), 1u);
    EXPECT_EQ(Stor_find_obj(pa, &k0), nullptr) << "a removal before the first put stores nothing";
    const std::vector<Bytes> puts = {
        chunk(0, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, 4 * 136),
        chunk(KDM_FLAG_REMOVE, {{"b", ""}}),
        chunk(0, {{"e", "5"}}),
        chunk(KDM_FLAG_REMOVE, {{"c", ""}, {"a", ""}}),
        chunk(KDM_FLAG_REMOVE, {{"absent", ""}}),
        chunk(0, {{"a", "6"}}),
        chunk(0, {{"d", "7", KDM_OP_UPDATE}}),
    };
    for (const Bytes& p : puts)
        ASSERT_NE(reply(put_chunk(pa, k0, p)), 0u);
    const std::map<std::string, ULONG> want = {{"a", 1}, {"d", 1}, {"e", 1}};
    ASSERT_EQ(keylist(pa, part, KDM_CM_PUTKVPS_OP), want);
    STOR_STATE* pc = transfer(pa, part, {UCHAR(KDM_CM_PUTKVPS_OP)});
    EXPECT_EQ(keylist(pc, part, KDM_CM_PUTKVPS_OP), want);
    for (const char* k : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(one_record(pc, part, k), one_record(pa, part, k)) << k;
    // Both go on alike: a locking update with the version the master reported, then a removal and a put.
    const ULONG va = one_record(pa, part, "a").first;
    for (STOR_STATE* ps : {pa, pc}) {
        EXPECT_NE(reply(put_chunk(ps, k0, chunk(0, {{"a", "8", va}}))), KDM_OP_FAILED);
        EXPECT_EQ(reply(put_chunk(ps, k0, chunk(KDM_FLAG_REMOVE, {{"e", ""}}))), 1u);
        EXPECT_NE(reply(put_chunk(ps, k0, chunk(0, {{"f", "9"}}))), 0u);
    }
    const std::map<std::string, ULONG> after = {{"a", 1}, {"d", 1}, {"f", 1}};
    EXPECT_EQ(keylist(pa, part, KDM_CM_PUTKVPS_OP), after);
    EXPECT_EQ(keylist(pc, part, KDM_CM_PUTKVPS_OP), after);
    EXPECT_EQ(keylist(transfer(pa, part, {UCHAR(KDM_CM_PUTKVPS_OP)}), part, KDM_CM_PUTKVPS_OP), after);
}

TEST(StorDataset, RefusalsAndChunkObjects) {
    STOR_MGT_STATE* m = new_manager();
    const ULONG part = 41;
    STOR_STATE* ps = store(part, m);
    Bytes bad = chunk(0, {{"a", "1"}});
    bad[12] = 0; // no magic
    EXPECT_EQ(put_chunk(ps, ds_key(part, 0xA7), bad), STOR_ERR_BAD_REQ);
    const VESK_OBJKEY k0 = ds_key(part, 0xA7);
    EXPECT_EQ(Stor_find_obj(ps, &k0), nullptr) << "a refused chunk 0 is not stored";
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"a", "1"}})), 2);
    EXPECT_EQ(put_chunk(ps, k0, bad), STOR_ERR_BAD_REQ);
    EXPECT_EQ(put_chunk(ps, ds_key(part, 0xA7, 5), chunk(0, {{"b", "1"}})), STOR_ERR_BAD_REQ)
        << "a client names chunk 0";
    // A plain put cannot replace a chunk: the table keeps its own copies, but the set would no longer be
    // what its objects say.
    STOR_OBJDSC* plain = obj(k0, 0, 20, 0, m);
    Stor_set_obj_params(plain, 0, 1, 1, 0, nullptr, nullptr);
    {
        Sys_spin_guard g(&ps->st_slock);
        EXPECT_EQ(Stor_update_obj(ps, next_uid(ps), 1, plain, 0, STOR_UPD_MODE_LOCAL, nullptr),
                  STOR_ERR_BAD_REQ);
    }
    Stor_free_obj(m, plain);
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"b", "2"}})), 3);
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"c", "3"}})), 3);
    // The set is removed with its chunk 0 only (chunk 2 stays behind); a new set of the key starts clean.
    for (ULONG n : {0u, 1u})
        EXPECT_EQ(remove(ps, ds_key(part, 0xA7, n)), 1);
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"new", "1"}})), 2);
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"new2", "1"}})), 3);
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"new3", "1"}})), 3);
    EXPECT_EQ(keylist(ps, part, KDM_IS_KVPS).size(), 3u);
    // Reads: an argument of the wrong size, a key-data answer above 16,000,000 bytes.
    int rc;
    ds_read(ps, k0, STOR_RD_DS_KEYLIST, Bytes(13, 0), &rc);
    EXPECT_EQ(rc, STOR_ERR_BAD_REQ);
    Bytes req{0xA5, 0, 0, 0};
    put32(req, 0);
    put32(req, 16000001);
    put32(req, KDM_NULL_HASH_ID);
    put32(req, 0);
    ds_read(ps, k0, STOR_RD_DS_KVPS, req, &rc);
    EXPECT_EQ(rc, STOR_ERR_BAD_REQ);
    ds_read(ps, k0, STOR_RD_DS_KVP, Bytes(13, 0), &rc);
    EXPECT_EQ(rc, STOR_ERR_BAD_REQ) << "one record is read from block sets only";
}

} // namespace

namespace {

// The table's copies count in the manager's memory in use, and leave it with the data set.
TEST(StorDataset, TableCopiesCountInMemoryInUse) {
    STOR_MGT_STATE* m = new_manager();
    const ULONG part = 42;
    STOR_STATE* ps = store(part, m);
    const ULONGLONG before = m->cur_mem;
    const VESK_OBJKEY k0 = ds_key(part, 0xA7);
    ASSERT_EQ(put_chunk(ps, k0, chunk(0, {{"big", std::string(64 * 1024, 'b')}})), 2);
    EXPECT_GE(m->cur_mem - before, 2u * 64 * 1024) << "the object and the table's copy";
    EXPECT_EQ(remove(ps, k0), 1);
    EXPECT_LT(m->cur_mem - before, 4096u);
}

// Shared-memory result segments: made exclusively under "vesk_" and their ids, found by their ids, released
// once and only for the client they were made for.
TEST(StorMmf, OwnerReleasesOnce) {
    STOR_MGT_STATE* m = new_manager();
    STOR_MMF_OWNER a;
    a.uid = 1000;
    a.pid = 42;
    STOR_MMF_OWNER other_user = a, other_proc = a;
    other_user.uid = 1001;
    other_proc.pid = 43;
    std::vector<STOR_MMFDESCR*> made;
    for (int i = 0; i < 40; ++i) { // more than a block of descriptors, several per bucket of some slots
        STOR_MMFDESCR* d = Stor_mmfdescr_create(m, 4096, a);
        ASSERT_NE(d, nullptr);
        made.push_back(d);
    }
    for (STOR_MMFDESCR* d : made)
        EXPECT_EQ(Stor_mmfdescr_lookup(m, d->hdl.id_upper, d->hdl.id_lower), d);
    EXPECT_EQ(m->nmmf, 40u);
    STOR_MMFDESCR* d = made[0];
    const ULONGLONG id0 = d->hdl.id_upper, id1 = d->hdl.id_lower;
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/vesk_%llx%llx", (unsigned long long)id0,
                  (unsigned long long)id1);
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(Stor_free_mmf(m, id0, id1, other_user), -2);
    EXPECT_EQ(Stor_free_mmf(m, id0, id1, other_proc), -2);
    EXPECT_EQ(stat(name, &st), 0) << "a refused release leaves the segment";
    EXPECT_EQ(Stor_free_mmf(m, id0, id1, a), 1);
    EXPECT_NE(stat(name, &st), 0) << "released: gone";
    EXPECT_EQ(Stor_free_mmf(m, id0, id1, a), -1);
    EXPECT_EQ(Stor_mmfdescr_lookup(m, id0, id1), nullptr);
    Stor_mmf_release_all(m);
    EXPECT_EQ(m->nmmf, 0u);
    for (STOR_MMFDESCR* e : made)
        EXPECT_EQ(e->in_use, 0);
}

} // namespace
