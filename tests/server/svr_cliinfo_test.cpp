// The host's client information as the management service checks, frames, masks and merges it: records a
// management client stores, records and blobs other hosts send, the masked form for senders that may not see
// credentials, and the merge of client statistics from several hosts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr.h"
#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_req.h"

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override { Sys_util_init(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

MGTI_REM_INFO store(const char* name, ULONG mgt_port, std::vector<std::pair<ULONG, ULONG>> gws,
                    bool access = false) {
    MGTI_REM_INFO r{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.mgt_port = mgt_port;
    r.num_gateways = ULONG(gws.size());
    for (size_t k = 0; k < gws.size(); k++) {
        r.gateways[k].ip = gws[k].first;
        r.gateways[k].svr_port = gws[k].second;
    }
    r.use_store_access = access ? 1 : 0;
    return r;
}

MGTI_STORE_ACC descriptor(const char* name, const char* win) {
    MGTI_STORE_ACC a{};
    std::snprintf(a.store_name, sizeof a.store_name, "%s", name);
    std::snprintf(a.win_svc, sizeof a.win_svc, "%s", win);
    return a;
}

// siteB through two gateways, cloud through the GCP provider (descriptor 1; descriptor 0 is another
// provider's).
MGTI_CLI_INFO record() {
    MGTI_CLI_INFO r{};
    r.num_rem_stores = 2;
    r.rem_info[0] = store("siteB", 720, {{0x0A000005, 721}, {0x0A000006, 721}});
    r.rem_info[1] = store("cloud", 0, {}, true);
    r.num_store_acc = 2;
    r.store_acc[0] = descriptor("aws1", "vesk_aws_adapter.exe");
    r.store_acc[1] = descriptor("cloud", MGTI_GCP_ADAPTER_WIN_SVC);
    return r;
}

std::vector<UCHAR> blob_bytes(ULONG code, ULONG index, const std::string& text, ULONG len = ~0u) {
    MGTMSG_GCPSAF_HDR h{code, index, len == ~0u ? ULONG(text.size()) : len, 0};
    std::vector<UCHAR> b(reinterpret_cast<UCHAR*>(&h), reinterpret_cast<UCHAR*>(&h) + sizeof h);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

const char* read_from(MGTI_CLI_INFO* rec, const std::vector<UCHAR>& bytes) {
    size_t at = 0;
    return Svrmgt_read_blobs(rec, [&](void* buf, ULONG n) {
        if (n > bytes.size() - at)
            return false;
        std::memcpy(buf, bytes.data() + at, n);
        at += n;
        return true;
    });
}

TEST(SvrmgtCliinfo, RecordsToStoreAreCheckedAndProviderStoresRewritten) {
    MGTI_CLI_INFO r = record();
    r.rem_info[1].num_gateways = 3; // what the sender says of a provider store does not count
    r.rem_info[1].mgt_port = 99;
    char* planted = reinterpret_cast<char*>(0x1234);
    std::memcpy(r.store_acc[1].svc_parm[0], &planted, sizeof planted);
    EXPECT_EQ(Svrmgt_cliset_check(&r), nullptr);
    EXPECT_EQ(r.rem_info[1].num_gateways, 1u);
    EXPECT_EQ(r.rem_info[1].mgt_port, 0u);
    EXPECT_EQ(r.rem_info[1].gateways[0].ip, 0x7F000001u);
    EXPECT_EQ(r.rem_info[1].gateways[0].svr_port, 0u);
    EXPECT_EQ(Params_get_saf_token(&r.store_acc[1]), nullptr) << "an address of the sender is never kept";

    struct Case {
        const char* what;
        void (*spoil)(MGTI_CLI_INFO&);
    } cases[] = {
        {"nine stores", [](MGTI_CLI_INFO& c) { c.num_rem_stores = 9; }},
        {"33 descriptors", [](MGTI_CLI_INFO& c) { c.num_store_acc = 33; }},
        {"65 gateways", [](MGTI_CLI_INFO& c) { c.rem_info[0].num_gateways = 65; }},
        {"empty name", [](MGTI_CLI_INFO& c) { c.rem_info[0].name[0] = '\0'; }},
        {"name without end", [](MGTI_CLI_INFO& c) { std::memset(c.rem_info[0].name, 'n', 80); }},
        {"provider name without end", [](MGTI_CLI_INFO& c) { std::memset(c.store_acc[0].win_svc, 'w', 33); }},
        {"access entry", [](MGTI_CLI_INFO& c) { std::strcpy(c.rem_info[0].name, MGTI_REMCLI_STORE_NAME); }},
        {"no management port", [](MGTI_CLI_INFO& c) { c.rem_info[0].mgt_port = 0; }},
        {"no gateway", [](MGTI_CLI_INFO& c) { c.rem_info[0].num_gateways = 0; }},
        {"gateway address 0", [](MGTI_CLI_INFO& c) { c.rem_info[0].gateways[1].ip = 0; }},
        {"gateway port 0", [](MGTI_CLI_INFO& c) { c.rem_info[0].gateways[0].svr_port = 0; }},
        {"provider store without descriptor", [](MGTI_CLI_INFO& c) { c.num_store_acc = 1; }},
    };
    for (const Case& c : cases) {
        MGTI_CLI_INFO bad = record();
        c.spoil(bad);
        EXPECT_NE(Svrmgt_cliset_check(&bad), nullptr) << c.what;
    }
}

TEST(SvrmgtCliinfo, BlobsFollowTheRecordInStoreOrder) {
    MGTI_CLI_INFO r = record();
    EXPECT_EQ(Svrmgt_blob_order(r), std::vector<ULONG>{1});
    ASSERT_EQ(read_from(&r, blob_bytes(MGTMSG_GCPSAF_CODE, 1, "{\"k\":1}")), nullptr);
    ASSERT_NE(Params_get_saf_token(&r.store_acc[1]), nullptr);
    EXPECT_STREQ(Params_get_saf_token(&r.store_acc[1]), "{\"k\":1}");
    Svrmgt_free_blobs(&r);
    EXPECT_EQ(Params_get_saf_token(&r.store_acc[1]), nullptr);

    const std::string big(4097, 'x');
    struct {
        const char* what;
        std::vector<UCHAR> bytes;
    } bad[] = {
        {"missing", {}},
        {"wrong code", blob_bytes(MGTMSG_HDR_CODE, 1, "t")},
        {"another descriptor", blob_bytes(MGTMSG_GCPSAF_CODE, 0, "t")},
        {"longer than 4096", blob_bytes(MGTMSG_GCPSAF_CODE, 1, big)},
        {"shorter than announced", blob_bytes(MGTMSG_GCPSAF_CODE, 1, "abc", 10)},
    };
    for (auto& b : bad) {
        MGTI_CLI_INFO x = record();
        EXPECT_NE(read_from(&x, b.bytes), nullptr) << b.what;
        EXPECT_EQ(Params_get_saf_token(&x.store_acc[1]), nullptr) << b.what << ": nothing stays allocated";
    }
}

TEST(SvrmgtCliinfo, InterHostMessagesCarryRecordAndBlobs) {
    auto c = std::make_unique<SVRMGT_CLICOPY>();
    c->rec = record();
    c->texts[1] = "service-account";
    Params_set_saf_token(&c->rec.store_acc[1], c->texts[1].data());
    c->blobs.push_back({1, c->texts[1]});
    std::vector<UCHAR> msg = Svrmgt_cliinfo_msg(*c, SVRMGT_MSG_CLIENT_SV);
    ASSERT_EQ(msg.size(), sizeof(SVRMGT_CLIMSG) + 16 + 15);
    EXPECT_EQ(reinterpret_cast<SVRMGT_CLIMSG*>(msg.data())->hdr.msg_type, ULONG(SVRMGT_MSG_CLIENT_SV));
    // Header bytes of the blob, little-endian: code, index 1, length 15.
    const std::vector<UCHAR> want_hdr = {0x03, 0x0C, 0xA5, 0xA5, 1, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(
        std::vector<UCHAR>(msg.begin() + sizeof(SVRMGT_CLIMSG), msg.begin() + sizeof(SVRMGT_CLIMSG) + 16),
        want_hdr);

    MGTI_CLI_INFO got;
    ASSERT_EQ(Svrmgt_cliinfo_from_msg(msg.data(), ULONG(msg.size()), &got), nullptr);
    EXPECT_STREQ(Params_get_saf_token(&got.store_acc[1]), "service-account");
    EXPECT_EQ(got.rem_info[0].gateways[1].ip, 0x0A000006u);
    Svrmgt_free_blobs(&got);

    msg.push_back(0);
    EXPECT_NE(Svrmgt_cliinfo_from_msg(msg.data(), ULONG(msg.size()), &got), nullptr)
        << "a byte after the blobs";
    EXPECT_NE(Svrmgt_cliinfo_from_msg(msg.data(), ULONG(sizeof(SVRMGT_CLIMSG) + 20), &got), nullptr)
        << "a blob cut short";
}

TEST(SvrmgtCliinfo, CredentialsAreMaskedForSendersThatMayNotSeeThem) {
    EXPECT_EQ(Svrmgt_masked("abc"), "<hidden: 3 bytes, sha256 ba7816bf8f01>");
    MGTI_CLI_INFO r = record();
    std::strcpy(r.store_acc[0].svc_parm[0], "AKIAKEY");
    std::strcpy(r.store_acc[0].svc_parm[1], "abc");
    std::strcpy(r.store_acc[1].svc_parm[1], "us-east1"); // the GCP zone: masked like every parameter
    r.num_store_acc = 3;
    r.store_acc[2] = descriptor("s", "");
    r.store_acc[2].kind = MGTI_STORE_ACC_NOTIFY;
    std::strcpy(r.store_acc[2].svc_parm[0], "cache-name");
    std::vector<SVRMGT_BLOB> blobs = {{1, "secret"}};
    Svrmgt_mask_credentials(&r, &blobs);
    EXPECT_STREQ(r.store_acc[0].svc_parm[1], "<hidden: 3 bytes, sha256 ba7816bf8f01>");
    EXPECT_EQ(std::string(r.store_acc[0].svc_parm[0]).rfind("<hidden: 7 bytes, sha256 ", 0), 0u);
    EXPECT_STREQ(r.store_acc[0].svc_parm[2], "") << "empty parameters stay empty";
    EXPECT_STREQ(r.store_acc[2].svc_parm[0], "cache-name") << "notify_config names no credential";
    EXPECT_EQ(blobs[0].text.rfind("<hidden: 6 bytes, sha256 ", 0), 0u);
}

TEST(SvrmgtCliinfo, ClientStatisticsMergeEntryByEntry) {
    auto entry = [](const char* name, ULONG status, ULONG rate, ULONG gw, UCHAR sync) {
        MGTI_REMSTORE_STATS e{};
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.status = status;
        e.rate = rate;
        e.gw = gw;
        e.sync_all = sync;
        return e;
    };
    struct {
        MGTI_REMSTORE_STATS local, answer;
        bool local_active;
        ULONG status, rate, gw;
        UCHAR sync;
        const char* name;
    } cases[] = {
        {entry("s", 2, 10, 1, 0), entry("s", 4, 5, 3, 1), true, 4, 15, 3, 1, "s"},
        {entry("s", 0, 1, 1, 0), entry("s", 4, 1, 1, 0), true, 0, 2, 1, 0, "s"},
        {entry("s", 4, 1, 1, 0), entry("s", 0, 1, 1, 0), true, 0, 2, 1, 0, "s"},
        {entry("s", 2, 1, 5, 0), entry("t", 4, 9, 9, 1), true, 2, 1, 5, 0, "s"}, // names differ: nothing
        {entry("", 1, 0, 0, 0), entry("t", 2, 3, 1, 0), false, 2, 3, 1, 0,
         "t"}, // inactive host takes the name
        {entry("", 1, 0, 0, 0), entry("t", 2, 3, 1, 0), true, 1, 0, 0, 0, ""},
    };
    for (auto& c : cases) {
        MGTI_CLI_STATS l{}, a{};
        l.stores[3] = c.local;
        a.stores[3] = c.answer;
        Svrmgt_merge_clistats(&l, a, c.local_active);
        EXPECT_EQ(l.stores[3].status, c.status) << c.local.name << "/" << c.answer.name;
        EXPECT_EQ(l.stores[3].rate, c.rate) << c.local.name << "/" << c.answer.name;
        EXPECT_EQ(l.stores[3].gw, c.gw) << c.local.name << "/" << c.answer.name;
        EXPECT_EQ(l.stores[3].sync_all, c.sync) << c.local.name << "/" << c.answer.name;
        EXPECT_STREQ(l.stores[3].name, c.name);
    }
}

// The group's replication object read back from the store is taken only when it is one: written by the group
// (its code), with the store count in range and every named entry's name terminated, a status the group
// writes (1 stopped, 2 replicating), a known access mode and, without a provider, 1 to 64 gateways.
TEST(SvrmgtReplObj, OnlyAWellFormedRecordIsTaken) {
    auto good = [] {
        auto r = std::make_unique<MGTI_CLI_INFO>();
        r->stats_interval = SVRMGT_CLIOBJ_CODE;
        r->num_rem_stores = 2;
        std::strcpy(r->rem_info[0].name, "siteB");
        r->rem_info[0].rt_word88 = 2;
        r->rem_info[0].num_gateways = 2;
        std::strcpy(r->rem_info[1].name, "siteC");
        r->rem_info[1].rt_word88 = MGTI_STORE_INACTIVE;
        r->rem_info[1].num_gateways = 1;
        return r;
    };
    EXPECT_TRUE(Svrmgt_repl_obj_valid(*good()));
    struct Case {
        const char* what;
        void (*spoil)(MGTI_CLI_INFO*);
    } cases[] = {
        {"another code", [](MGTI_CLI_INFO* r) { r->stats_interval = 10; }},
        {"nine stores", [](MGTI_CLI_INFO* r) { r->num_rem_stores = 9; }},
        {"33 store-access descriptors", [](MGTI_CLI_INFO* r) { r->num_store_acc = 33; }},
        {"an unterminated name", [](MGTI_CLI_INFO* r) { std::memset(r->rem_info[5].name, 'x', 80); }},
        {"a status the group never writes", [](MGTI_CLI_INFO* r) { r->rem_info[0].rt_word88 = 7; }},
        {"an unknown access mode", [](MGTI_CLI_INFO* r) { r->rem_info[1].access_mode = 2; }},
        {"no gateway", [](MGTI_CLI_INFO* r) { r->rem_info[0].num_gateways = 0; }},
        {"65 gateways", [](MGTI_CLI_INFO* r) { r->rem_info[0].num_gateways = 65; }},
    };
    for (const Case& c : cases) {
        auto r = good();
        c.spoil(r.get());
        EXPECT_FALSE(Svrmgt_repl_obj_valid(*r)) << c.what;
    }
    // A provider store has no gateways of its own; a free entry is not looked at.
    auto r = good();
    r->rem_info[0].use_store_access = 1;
    r->rem_info[0].num_gateways = 0;
    r->rem_info[4].rt_word88 = 9;
    EXPECT_TRUE(Svrmgt_repl_obj_valid(*r));
}

} // namespace
