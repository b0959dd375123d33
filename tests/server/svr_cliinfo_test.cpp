// The host's client information as the management service checks, frames, masks and merges it: records a
// management client stores, records and blobs other hosts send, the masked form for senders that may not see
// credentials, the merge of client statistics from several hosts, and the client parameters file the daemon
// writes from its record next to the local client's settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr.h"
#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_req.h"
#include "svr_test_util.h"

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override { svr_test::trace_dir(); }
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

// A record changed from a copy of the state's (as populating a store's gateways does) and installed keeps the
// provider texts: the copy's blobs are its own, the replaced record's are freed, again and again.
TEST(SvrmgtCliinfo, AnOwnedCopyChangedAndInstalledKeepsTheProviderTexts) {
    SVRMGT_STATE* ps = svr_test::local_state(0x0A000001u);
    auto r = std::make_unique<MGTI_CLI_INFO>(record());
    ASSERT_EQ(read_from(r.get(), blob_bytes(MGTMSG_GCPSAF_CODE, 1, "{\"type\":\"service_account\"}")), nullptr);
    Svrmgt_cliinfo_install(ps, r.get(), true);
    for (ULONG n : {1u, 2u, 1u}) {
        std::unique_ptr<MGTI_CLI_INFO> c = Svrmgt_cliinfo_owned_copy(ps);
        c->rem_info[0].num_gateways = n;
        Svrmgt_cliinfo_install(ps, c.get(), true);
        std::unique_ptr<SVRMGT_CLICOPY> now = Svrmgt_cliinfo_snapshot(ps);
        EXPECT_EQ(now->rec.rem_info[0].num_gateways, n);
        EXPECT_EQ(now->texts[1], "{\"type\":\"service_account\"}");
    }
    auto empty = std::make_unique<MGTI_CLI_INFO>();
    Svrmgt_cliinfo_install(ps, empty.get(), true);
}

// ---- the client parameters file
// ----------------------------------------------------------------------------

MGTI_STORE_ACC provider(const char* name, const char* key) {
    MGTI_STORE_ACC a = descriptor(name, "vesk_aws_adapter.exe");
    std::snprintf(a.linux_svc, sizeof a.linux_svc, "%s", "vesk_aws_adapter.py");
    std::snprintf(a.svc_parm[0], sizeof a.svc_parm[0], "%s", key);
    return a;
}

MGTI_STORE_ACC notify(const char* store, const char* cache) {
    MGTI_STORE_ACC a = descriptor(store, "");
    a.kind = MGTI_STORE_ACC_NOTIFY;
    std::snprintf(Params_acc_cache_name(&a), 64, "%s", cache);
    return a;
}

// A host whose daemon read its client parameters file at start-up, in a parameters directory of its own.
struct SvrmgtCliFile : testing::Test {
    vesk_test::TempDir home{"svrmgt_clifile"};
    SVRMGT_STATE* ps = nullptr;

    void SetUp() override {
        setenv("VESK_HOME", home.slash().c_str(), 1);
        ps = svr_test::local_state(0x0A000001u);
    }
    void TearDown() override { unsetenv("VESK_HOME"); }

    std::string file() const { return home.path() + "/vesk_client_params.txt"; }
    std::string text() const {
        std::ifstream f(file());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The file as one half's reader finds it.
    std::unique_ptr<MGTI_CLI_INFO> read(int is_client, MGTI_EXTRA_CLI_INFO* x, int want = 1) {
        auto r = std::make_unique<MGTI_CLI_INFO>();
        Params_cli_init(r.get(), x);
        EXPECT_EQ(Params_cli_read(r.get(), x, is_client), want) << text();
        Params_cli_free_tokens(r.get());
        return r;
    }
    // The daemon's start-up read of the file into its record.
    void start() {
        Params_cli_init(&ps->cliinfo, &ps->extra_cliinfo);
        ASSERT_EQ(Params_cli_read(&ps->cliinfo, &ps->extra_cliinfo, 0), 1) << text();
    }
    // Another host's client information arriving (inter-host request 14): the reply's result.
    LONG from_another_host(const MGTI_CLI_INFO& rec) {
        auto c = std::make_unique<SVRMGT_CLICOPY>();
        c->rec = rec;
        std::vector<UCHAR> msg = Svrmgt_cliinfo_msg(*c, SVRMGT_MSG_CLIENT_SV);
        auto* h = reinterpret_cast<SVRMGT_MSG*>(msg.data());
        h->pevent = 7;
        h->req_no = 1;
        SVRMGT_WORK_RPY out;
        EXPECT_TRUE(Svrmgt_build_reply(ps, 0x0A000002u, msg.data(), ULONG(msg.size()), &out));
        return reinterpret_cast<SVRMGT_SHORT_RPY*>(out.msg.data())->param;
    }
};

int acc_of(const MGTI_CLI_INFO& r, const char* name, bool notify_entry = false) {
    for (int j = 0; j < r.num_store_acc; j++)
        if ((r.store_acc[j].kind == MGTI_STORE_ACC_NOTIFY) == notify_entry &&
            std::strcmp(r.store_acc[j].store_name, name) == 0)
            return j;
    return -1;
}

std::vector<std::string> store_names(const MGTI_CLI_INFO& r) {
    std::vector<std::string> v;
    for (int i = 0; i < r.num_rem_stores; i++)
        v.push_back(r.rem_info[i].name);
    return v;
}

// A host whose daemon read its client parameters file at start-up: siteB, and cloud2 through a provider; the
// provider of a cloud store that this installation reaches as a remote client (selected); one notification
// directive. The local client changed the file since, as the client configuration commands do (read the
// client's half, change it, write it back): general settings, a notification directive added, the provider
// deselected, remote-client access configured. Then the daemon's key hashing switch went on.
struct SvrmgtCliFileChanged : SvrmgtCliFile {
    ULONG startup_not_ready = 0;

    void SetUp() override {
        SvrmgtCliFile::SetUp();
        auto r0 = std::make_unique<MGTI_CLI_INFO>();
        MGTI_EXTRA_CLI_INFO x0;
        Params_cli_init(r0.get(), &x0);
        r0->update_time = 100;
        r0->num_rem_stores = 2;
        r0->rem_info[0] = store("siteB", 720, {{0x0A000005, 721}});
        r0->rem_info[1] = store("cloud2", 0, {{0x7F000001, 0}}, true);
        r0->num_store_acc = 3;
        r0->store_acc[0] = provider("cloud2", "k-cloud2");
        r0->store_acc[1] = provider("far", "k-far");
        r0->store_acc[1].selected = 1;
        r0->store_acc[2] = notify("siteB", "orders");
        ASSERT_EQ(Params_cli_write(r0.get(), &x0, 0), 1);
        start();
        startup_not_ready = ps->extra_cliinfo.not_ready_timeout;

        MGTI_EXTRA_CLI_INFO x;
        auto c = read(1, &x);
        c->max_lcl_retries = 7;
        c->max_svr_conn = 9;
        c->br_timeout = 5;
        c->stats_interval = 12;
        c->max_access_time = 33;
        c->cli_flags |= MGTI_CLI_FLAG_ALLOW_STALE_READS;
        x.not_ready_timeout = startup_not_ready + 60;
        c->store_acc[c->num_store_acc++] = notify("siteB", "invoices");
        c->store_acc[acc_of(*c, "far")].selected = 0;
        c->num_rem_stores = 1;
        c->rem_info[0] = store(MGTI_REMCLI_STORE_NAME, 720, {{0x0A000009, 721}});
        ASSERT_EQ(Params_cli_write(c.get(), &x, 1), 1);
        Svrmgt_client_key_hashing(true);
    }

    // The remote-client half of the file, which no daemon write touches.
    void expect_remote_client_half() {
        MGTI_EXTRA_CLI_INFO cx;
        auto c = read(1, &cx);
        ASSERT_EQ(store_names(*c), (std::vector<std::string>{MGTI_REMCLI_STORE_NAME})) << text();
        EXPECT_EQ(c->rem_info[0].gateways[0].ip, 0x0A000009u);
    }
};

// Gateway population changes only the daemon's part of its own record, whose rest is that of start-up: the
// write keeps what the file holds now besides the daemon's stores, gateways and providers.
TEST_F(SvrmgtCliFileChanged, TheDaemonsOwnWriteKeepsTheFilesSettings) {
    // As populating siteB's gateways does: the record with the gateways the remote store named, stamped.
    auto R = std::make_unique<MGTI_CLI_INFO>(Svrmgt_cliinfo_snapshot(ps)->rec);
    R->rem_info[0] = store("siteB", 720, {{0x0A000005, 721}, {0x0A000006, 721}});
    const ULONG ver = Svrmgt_cliinfo_install(ps, R.get(), true);
    ASSERT_TRUE(Svrmgt_cliinfo_write(ps, Svrmgt_cli_origin::own));

    MGTI_EXTRA_CLI_INFO dx;
    auto d = read(0, &dx);
    const std::string t = text();
    // The daemon's part: the version, the stores with the populated gateways, cloud2 with its provider.
    EXPECT_EQ(d->update_time, ver);
    ASSERT_EQ(store_names(*d), (std::vector<std::string>{"siteB", "cloud2"})) << t;
    EXPECT_EQ(d->rem_info[0].num_gateways, 2u);
    EXPECT_EQ(d->rem_info[0].gateways[1].ip, 0x0A000006u);
    ASSERT_GE(acc_of(*d, "cloud2"), 0) << t;
    EXPECT_STREQ(d->store_acc[acc_of(*d, "cloud2")].svc_parm[0], "k-cloud2");
    // The rest as the file held it.
    EXPECT_EQ(d->max_lcl_retries, 7) << t;
    EXPECT_EQ(d->max_svr_conn, 9);
    EXPECT_EQ(d->br_timeout, 5);
    EXPECT_EQ(d->stats_interval, 12u);
    EXPECT_EQ(d->max_access_time, 33);
    EXPECT_EQ(d->cli_flags, MGTI_CLI_FLAG_ALLOW_STALE_READS | MGTI_CLI_FLAG_IGNORE_KEY_APPID) << t;
    EXPECT_EQ(dx.not_ready_timeout, startup_not_ready + 60);
    EXPECT_NE(t.find("notify_config     siteB, orders, 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("notify_config     siteB, invoices, 0\n"), std::string::npos) << t;
    ASSERT_GE(acc_of(*d, "far"), 0) << t;
    EXPECT_EQ(d->store_acc[acc_of(*d, "far")].selected, 0) << t;
    EXPECT_STREQ(d->store_acc[acc_of(*d, "far")].svc_parm[0], "k-far");
    EXPECT_EQ(t.find("selected_store"), std::string::npos) << t;
    expect_remote_client_half();
}

// A newer record from another host (or from a management client) is written as it came, general settings,
// flags, directives, providers and their selection included, so that the group converges on it; only the
// optimized key hashing bit stays as this daemon's switch keeps it in the file, either way. The record the
// host keeps and sends on is the one it was sent.
TEST_F(SvrmgtCliFileChanged, ACopyIsWrittenAsItCameButForTheKeyHashingBit) {
    auto r1 = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x1;
    Params_cli_init(r1.get(), &x1);
    r1->update_time = 500;
    r1->max_lcl_retries = 50;
    r1->num_rem_stores = 2;
    r1->rem_info[0] = store("siteB", 720, {{0x0A000005, 721}});
    r1->rem_info[1] = store("siteC", 820, {{0x0A000007, 821}, {0x0A000008, 821}});
    r1->num_store_acc = 2;
    r1->store_acc[0] = provider("elsewhere", "k-elsewhere");
    r1->store_acc[0].selected = 1;
    r1->store_acc[1] = notify("siteC", "theirs");
    ASSERT_EQ(from_another_host(*r1), MGTI_HOST_OP_DONE);

    MGTI_EXTRA_CLI_INFO dx;
    auto d = read(0, &dx);
    std::string t = text();
    EXPECT_EQ(d->update_time, 500u);
    EXPECT_EQ(store_names(*d), (std::vector<std::string>{"siteB", "siteC"}));
    EXPECT_EQ(d->rem_info[1].num_gateways, 2u);
    EXPECT_EQ(d->rem_info[1].mgt_port, 820u);
    EXPECT_EQ(d->max_lcl_retries, 50) << t;
    EXPECT_EQ(d->max_svr_conn, r1->max_svr_conn);
    EXPECT_EQ(d->br_timeout, r1->br_timeout);
    EXPECT_EQ(d->stats_interval, r1->stats_interval);
    EXPECT_EQ(d->max_access_time, r1->max_access_time);
    EXPECT_EQ(d->cli_flags, MGTI_CLI_FLAG_IGNORE_KEY_APPID) << "the record's flags, the file's key hashing bit";
    EXPECT_EQ(dx.not_ready_timeout, startup_not_ready) << "the host's own companion word";
    EXPECT_NE(t.find("notify_config     siteC, theirs, 0\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("siteB, invoices"), std::string::npos) << t;
    EXPECT_EQ(acc_of(*d, "cloud2"), -1) << t;
    EXPECT_EQ(acc_of(*d, "far"), -1) << t;
    EXPECT_NE(t.find("selected_store    elsewhere\n"), std::string::npos) << t;
    expect_remote_client_half();

    std::unique_ptr<SVRMGT_CLICOPY> kept = Svrmgt_cliinfo_snapshot(ps);
    EXPECT_EQ(kept->rec.max_lcl_retries, 50);
    EXPECT_EQ(kept->rec.cli_flags, 0);
    EXPECT_EQ(acc_of(kept->rec, "elsewhere"), 0);
    EXPECT_EQ(kept->rec.store_acc[0].selected, 1);
    EXPECT_EQ(ps->plocal->hstat.cliparams_ver, 500u);

    // The switch off here, a sender that started with it on: the bit stays off, its other flag comes along.
    Svrmgt_client_key_hashing(false);
    r1->update_time = 600;
    r1->cli_flags = MGTI_CLI_FLAG_IGNORE_KEY_APPID | MGTI_CLI_FLAG_ALLOW_STALE_READS;
    ASSERT_EQ(from_another_host(*r1), MGTI_HOST_OP_DONE);
    d = read(0, &dx);
    t = text();
    EXPECT_EQ(d->update_time, 600u);
    EXPECT_EQ(d->cli_flags, MGTI_CLI_FLAG_ALLOW_STALE_READS) << t;
    EXPECT_EQ(t.find("ignore_key_appid"), std::string::npos) << t;
}

// The daemon's providers are those of remote stores, its record's or the file's; a provider of a store the
// file names and the record drops goes; selection is the file's also for the daemon's providers.
TEST(SvrmgtCliinfo, FileMergeTakesTheDaemonsStoresAndProviders) {
    auto own = std::make_unique<MGTI_CLI_INFO>(), file = std::make_unique<MGTI_CLI_INFO>(),
         out = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x;
    Params_cli_init(own.get(), &x);
    Params_cli_init(file.get(), &x);
    own->update_time = 9;
    own->num_rem_stores = 1;
    own->rem_info[0] = store("p", 0, {{0x7F000001, 0}}, true);
    own->num_store_acc = 2;
    own->store_acc[0] = provider("p", "new-key");
    own->store_acc[1] = provider("stale", "start-up");
    file->num_rem_stores = 1;
    file->rem_info[0] = store("q", 0, {{0x7F000001, 0}}, true);
    file->num_store_acc = 4;
    file->store_acc[0] = provider("q", "q-key");
    file->store_acc[1] = provider("p", "old-key");
    file->store_acc[1].selected = 1;
    file->store_acc[2] = provider("mine", "my-key");
    file->store_acc[3] = notify("q", "c");
    Svrmgt_cliinfo_file_merge(*own, *file, out.get());
    EXPECT_EQ(out->update_time, 9u);
    EXPECT_EQ(store_names(*out), std::vector<std::string>{"p"});
    ASSERT_EQ(out->num_store_acc, 3);
    EXPECT_STREQ(out->store_acc[0].store_name, "p");
    EXPECT_STREQ(out->store_acc[0].svc_parm[0], "new-key");
    EXPECT_EQ(out->store_acc[0].selected, 1);
    EXPECT_STREQ(out->store_acc[1].store_name, "mine");
    EXPECT_EQ(out->store_acc[2].kind, MGTI_STORE_ACC_NOTIFY);

    // A file whose descriptors leave no room keeps the daemon's first.
    file->num_store_acc = MGTI_MAX_STORE_ACC_DESCR;
    for (int j = 0; j < MGTI_MAX_STORE_ACC_DESCR; j++)
        file->store_acc[j] = notify("q", ("c" + std::to_string(j)).c_str());
    Svrmgt_cliinfo_file_merge(*own, *file, out.get());
    EXPECT_EQ(out->num_store_acc, MGTI_MAX_STORE_ACC_DESCR);
    EXPECT_STREQ(out->store_acc[0].svc_parm[0], "new-key");
    EXPECT_NE(svr_test::read_trace().find("no room for the descriptor of store q"), std::string::npos);
}

// A file with damaged lines is taken as its reader makes of it (the daemon's own record keeps its settings, a
// copy keeps its key hashing bit); a missing file is written from the record; a file that is there but cannot
// be read is left as it is and the write reported failed. Alike for either kind of record.
TEST_F(SvrmgtCliFile, FilesThatCannotBeReadAsTheyWere) {
    auto rec = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x;
    Params_cli_init(rec.get(), &x);
    rec->max_lcl_retries = 44;
    rec->num_rem_stores = 1;
    rec->rem_info[0] = store("siteB", 720, {{0x0A000005, 721}});
    auto install = [&] {
        auto r = std::make_unique<MGTI_CLI_INFO>(*rec);
        Svrmgt_cliinfo_install(ps, r.get(), true);
    };
    install();

    for (Svrmgt_cli_origin origin : {Svrmgt_cli_origin::own, Svrmgt_cli_origin::copied}) {
        const bool own = origin == Svrmgt_cli_origin::own;
        SCOPED_TRACE(own ? "own record" : "copied record");
        unlink(file().c_str());
        std::ofstream(file()) << "max_lcl_retries   7\nmax_svr_conn      99\nignore_key_appid  1\nx\n";
        EXPECT_TRUE(Svrmgt_cliinfo_write(ps, origin));
        MGTI_EXTRA_CLI_INFO fx;
        auto f = read(0, &fx);
        EXPECT_EQ(f->max_lcl_retries, own ? 7 : 44) << text();
        EXPECT_EQ(f->max_svr_conn, 4) << "corrected as read";
        EXPECT_EQ(f->cli_flags, MGTI_CLI_FLAG_IGNORE_KEY_APPID) << text();
        EXPECT_EQ(store_names(*f), std::vector<std::string>{"siteB"});

        ASSERT_EQ(unlink(file().c_str()), 0);
        EXPECT_TRUE(Svrmgt_cliinfo_write(ps, origin));
        f = read(0, &fx);
        EXPECT_EQ(f->max_lcl_retries, 44) << text();
        EXPECT_EQ(store_names(*f), std::vector<std::string>{"siteB"});

        // A link to itself cannot be opened, also by root.
        ASSERT_EQ(unlink(file().c_str()), 0);
        ASSERT_EQ(symlink(file().c_str(), file().c_str()), 0);
        EXPECT_FALSE(Svrmgt_cliinfo_write(ps, origin));
        char target[512];
        const ssize_t n = readlink(file().c_str(), target, sizeof target);
        EXPECT_EQ(std::string(target, n > 0 ? size_t(n) : 0), file()) << "left alone";
        EXPECT_NE(svr_test::read_trace().find("Client parameters file cannot be read; not rewritten.\n"),
                  std::string::npos);
    }
}

} // namespace
