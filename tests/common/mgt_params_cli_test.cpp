// Client parameters file: the record's wire layout, defaults written for an absent file, a full round trip
// of the client half, the daemon's half kept across a client rewrite (and the other way round), protected
// credentials that do not survive a move to another store name or position, the key setting, and reading
// back the documented edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mgt_params.h"
#include "common/sys_util.h"
#include "mgt_params_test_util.h"

namespace {

TEST(CliInfoLayout, DecodesHandWrittenBytes) {
    std::vector<unsigned char> b(sizeof(MGTI_CLI_INFO), 0);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    put32(0, 1700000000); // update_time
    b[8] = 1;             // num_rem_stores
    b[9] = 2;             // num_store_acc
    b[10] = 4;            // max_svr_conn
    b[11] = 1;            // runas_remcli
    b[12] = 3;            // cli_flags
    put32(16, 6);         // stats_interval
    b[21] = 30;           // max_lcl_retries
    const size_t rem0 = 24;
    std::memcpy(b.data() + rem0, "siteB", 6);
    put32(rem0 + 80, 720);             // mgt_port
    put32(rem0 + 84, 1);               // num_gateways
    b[rem0 + 105] = 1;                 // auto_start
    b[rem0 + 106] = 1;                 // use_store_access
    b[rem0 + 108] = 1;                 // access_mode pull
    b[rem0 + 109] = 1;                 // use_secure_conn
    b[rem0 + 110] = 8;                 // conn_timeout
    put32(rem0 + 112 + 8, 0xC0000205); // gateways[0].ip
    put32(rem0 + 112 + 12, 721);       // gateways[0].svr_port
    put32(9112, 1);                    // store_acc[0].override
    b[9112 + 8] = 3;                   // store_acc[0].kind: notification setting
    std::memcpy(b.data() + 9112 + 156, "cacheN", 7);
    const size_t acc1 = 9112 + 672;
    b[acc1 + 8] = 2; // kind public_secure
    b[acc1 + 9] = 1; // selected
    std::memcpy(b.data() + acc1 + 10, "siteB", 6);
    std::memcpy(b.data() + acc1 + 123, "prov", 5);
    std::memcpy(b.data() + acc1 + 156 + 129, "zone", 5); // svc_parm[1]

    auto c = std::make_unique<MGTI_CLI_INFO>();
    std::memcpy(c.get(), b.data(), b.size());
    EXPECT_EQ(c->update_time, 1700000000u);
    EXPECT_EQ(c->num_rem_stores, 1);
    EXPECT_EQ(c->num_store_acc, 2);
    EXPECT_EQ(c->runas_remcli, 1);
    EXPECT_EQ(c->cli_flags, MGTI_CLI_FLAG_ALLOW_STALE_READS | MGTI_CLI_FLAG_IGNORE_KEY_APPID);
    EXPECT_EQ(c->stats_interval, 6u);
    EXPECT_EQ(c->max_lcl_retries, 30);
    EXPECT_STREQ(c->rem_info[0].name, "siteB");
    EXPECT_EQ(c->rem_info[0].mgt_port, 720u);
    EXPECT_EQ(c->rem_info[0].num_gateways, 1u);
    EXPECT_EQ(c->rem_info[0].auto_start, 1);
    EXPECT_EQ(c->rem_info[0].use_store_access, 1);
    EXPECT_EQ(c->rem_info[0].access_mode, MGTI_REM_ACCESS_PULL);
    EXPECT_EQ(c->rem_info[0].use_secure_conn, 1);
    EXPECT_EQ(c->rem_info[0].conn_timeout, 8);
    EXPECT_EQ(c->rem_info[0].gateways[0].ip, 0xC0000205u);
    EXPECT_EQ(c->rem_info[0].gateways[0].svr_port, 721u);
    EXPECT_EQ(c->store_acc[0].override, 1u);
    EXPECT_EQ(c->store_acc[0].kind, MGTI_STORE_ACC_NOTIFY);
    EXPECT_STREQ(Params_acc_cache_name(&c->store_acc[0]), "cacheN");
    EXPECT_EQ(c->store_acc[1].kind, MGTI_STORE_ACC_PUBLIC_SECURE);
    EXPECT_EQ(c->store_acc[1].selected, 1);
    EXPECT_STREQ(c->store_acc[1].store_name, "siteB");
    EXPECT_STREQ(c->store_acc[1].linux_svc, "prov");
    EXPECT_STREQ(c->store_acc[1].svc_parm[1], "zone");

    unsigned char e[8] = {0x58, 0x02, 0, 0, 0, 0, 0, 0};
    MGTI_EXTRA_CLI_INFO x;
    std::memcpy(&x, e, sizeof(x));
    EXPECT_EQ(x.not_ready_timeout, 600u);
}

class CliParams : public ParamsHomeTest {
protected:
    void SetUp() override {
        ParamsHomeTest::SetUp();
        cli_ = std::make_unique<MGTI_CLI_INFO>();
        std::memset(cli_.get(), 0, sizeof(MGTI_CLI_INFO));
        Params_cli_init(cli_.get(), &extra_);
    }
    // A fresh pair of records read from the file.
    int read_back(MGTI_CLI_INFO* c, MGTI_EXTRA_CLI_INFO* x, int is_client) {
        std::memset(c, 0, sizeof(*c));
        Params_cli_init(c, x);
        return Params_cli_read(c, x, is_client);
    }
    MGTI_REM_INFO* add_store(MGTI_CLI_INFO* c, const char* name) {
        MGTI_REM_INFO* r = &c->rem_info[c->num_rem_stores++];
        std::snprintf(r->name, sizeof(r->name), "%s", name);
        return r;
    }
    void add_gw(MGTI_REM_INFO* r, ULONG ip, ULONG port) {
        r->gateways[r->num_gateways].ip = ip;
        r->gateways[r->num_gateways].svr_port = port;
        r->num_gateways++;
    }
    MGTI_STORE_ACC* add_provider(MGTI_CLI_INFO* c, const char* store, UCHAR kind,
                                 std::initializer_list<const char*> parms) {
        MGTI_STORE_ACC* a = &c->store_acc[c->num_store_acc++];
        std::memset(a, 0, sizeof(*a));
        a->kind = kind;
        std::snprintf(a->store_name, sizeof(a->store_name), "%s", store);
        std::snprintf(a->win_svc, sizeof(a->win_svc), "prov.exe");
        std::snprintf(a->linux_svc, sizeof(a->linux_svc), "prov");
        int k = 0;
        for (const char* p : parms)
            std::snprintf(a->svc_parm[k++], MGTI_MAX_SVC_PARM, "%s", p);
        return a;
    }
    std::string protect(const char* tag, ULONG value, const std::string& data) {
        char out[8192];
        const int r = Params_encrypt_pwd(tag, value, data.data(), int(data.size()), out, sizeof(out));
        EXPECT_GT(r, 0);
        return std::string(out);
    }
    std::unique_ptr<MGTI_CLI_INFO> cli_;
    MGTI_EXTRA_CLI_INFO extra_{};
};

TEST_F(CliParams, AbsentFileReadsAsNotFoundAndAClientWritesTheDefaults) {
    std::memset(cli_.get(), 0xAB, sizeof(MGTI_CLI_INFO));
    MGTI_EXTRA_CLI_INFO x;
    std::memset(&x, 0xAB, sizeof(x));
    EXPECT_EQ(Params_cli_exists((home_ + "/").c_str()), 0);
    EXPECT_EQ(Params_cli_read(cli_.get(), &x, 1), -117);
    EXPECT_EQ(cli_->num_rem_stores, 0xAB); // records left as they were
    EXPECT_EQ(x.not_ready_timeout, 0xABABABABu);

    Params_cli_init(cli_.get(), &x);
    ASSERT_EQ(Params_cli_write(cli_.get(), &x, 1), 1);
    EXPECT_EQ(read_file(PARAMS_CLI_FNAME), "update_time       0\n"
                                           "max_lcl_retries   30\n"
                                           "max_rem_retries   2\n"
                                           "max_access_time   0\n"
                                           "max_svr_conn      4\n"
                                           "runas_remcli      0\n"
                                           "br_timeout        60\n"
                                           "stats_interval    6\n"
                                           "not_ready_timeout 2\n");
    // Clients of other users in the installation directory's group read it; nobody else does.
    EXPECT_EQ(mode_of(PARAMS_CLI_FNAME), 0640u);
    EXPECT_EQ(other_files({PARAMS_CLI_FNAME}), "");
    EXPECT_EQ(Params_cli_exists((home_ + "/").c_str()), 1);
}

TEST_F(CliParams, ClientHalfRoundTrips) {
    MGTI_CLI_INFO* c = cli_.get();
    c->update_time = 1000;
    c->max_lcl_retries = 100;
    c->max_rem_retries = 0;
    c->max_access_time = 255;
    c->max_svr_conn = 32;
    c->runas_remcli = 1;
    c->br_timeout = 0;
    c->stats_interval = 255;
    c->cli_flags = MGTI_CLI_FLAG_ALLOW_STALE_READS | MGTI_CLI_FLAG_IGNORE_KEY_APPID;
    extra_.not_ready_timeout = 600;
    MGTI_REM_INFO* r = add_store(c, MGTI_REMCLI_STORE_NAME);
    add_gw(r, 0xC0000201, 721);
    add_gw(r, 0xC0000202, 9721);
    r->use_secure_conn = 1;
    MGTI_STORE_ACC* p = add_provider(c, "siteB", MGTI_STORE_ACC_PRIVATE,
                                     {"user", "s3cr3t", "", std::string(128, 'x').c_str()});
    p->selected = 1;
    MGTI_STORE_ACC* n = &c->store_acc[c->num_store_acc++];
    std::memset(n, 0, sizeof(*n));
    n->kind = MGTI_STORE_ACC_NOTIFY;
    n->override = 1;
    std::strcpy(n->store_name, "siteB");
    const std::string cache(280, 'c'); // the cache name runs over the parameter area
    std::memcpy(Params_acc_cache_name(n), cache.c_str(), cache.size() + 1);
    MGTI_STORE_ACC* g = add_provider(c, "gcpstore", MGTI_STORE_ACC_PUBLIC_SECURE, {});
    std::strcpy(g->win_svc, MGTI_GCP_ADAPTER_WIN_SVC);
    std::strcpy(g->svc_parm[1], "europe-west1-b");
    const std::string token = "{\"type\":\"service_account\",\"key\":\"" + std::string(3000, 'k') + "\"}";
    char* tok = static_cast<char*>(Sys_malloc(token.size() + 1, 336));
    std::memcpy(tok, token.c_str(), token.size() + 1);
    Params_set_saf_token(g, tok);

    ASSERT_EQ(Params_cli_write(c, &extra_, 1), 1);
    const std::string text = read_file(PARAMS_CLI_FNAME);
    EXPECT_EQ(text.find("user"), std::string::npos) << "credentials are not stored in the clear";
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("service_account"), std::string::npos);
    EXPECT_EQ(text.find('='), std::string::npos) << "protected text carries no pad characters";

    auto b = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO bx;
    ASSERT_EQ(read_back(b.get(), &bx, 1), 1) << text;
    EXPECT_EQ(b->update_time, 1000u);
    EXPECT_EQ(b->max_lcl_retries, 100);
    EXPECT_EQ(b->max_rem_retries, 0);
    EXPECT_EQ(b->max_access_time, 255);
    EXPECT_EQ(b->max_svr_conn, 32);
    EXPECT_EQ(b->runas_remcli, 1);
    EXPECT_EQ(b->br_timeout, 0);
    EXPECT_EQ(b->stats_interval, 255u);
    EXPECT_EQ(b->cli_flags, c->cli_flags);
    EXPECT_EQ(bx.not_ready_timeout, 600u);
    ASSERT_EQ(b->num_rem_stores, 1);
    EXPECT_STREQ(b->rem_info[0].name, MGTI_REMCLI_STORE_NAME);
    ASSERT_EQ(b->rem_info[0].num_gateways, 2u);
    EXPECT_EQ(b->rem_info[0].gateways[1].ip, 0xC0000202u);
    EXPECT_EQ(b->rem_info[0].gateways[1].svr_port, 9721u);
    EXPECT_EQ(b->rem_info[0].use_secure_conn, 1);
    ASSERT_EQ(b->num_store_acc, 3);
    const MGTI_STORE_ACC& bp = b->store_acc[0];
    EXPECT_EQ(bp.kind, MGTI_STORE_ACC_PRIVATE);
    EXPECT_EQ(bp.selected, 1);
    EXPECT_STREQ(bp.win_svc, "prov.exe");
    EXPECT_STREQ(bp.linux_svc, "prov");
    EXPECT_STREQ(bp.svc_parm[0], "user");
    EXPECT_STREQ(bp.svc_parm[1], "s3cr3t");
    EXPECT_STREQ(bp.svc_parm[2], "");
    EXPECT_EQ(std::string(bp.svc_parm[3]), std::string(128, 'x'));
    const MGTI_STORE_ACC& bn = b->store_acc[1];
    EXPECT_EQ(bn.kind, MGTI_STORE_ACC_NOTIFY);
    EXPECT_EQ(bn.override, 1u);
    EXPECT_EQ(std::string(Params_acc_cache_name(&bn)), cache);
    const MGTI_STORE_ACC& bg = b->store_acc[2];
    EXPECT_EQ(bg.kind, MGTI_STORE_ACC_PUBLIC_SECURE);
    EXPECT_STREQ(bg.svc_parm[1], "europe-west1-b");
    ASSERT_NE(Params_get_saf_token(&bg), nullptr);
    EXPECT_EQ(std::string(Params_get_saf_token(&bg)), token);
    Sys_free(Params_get_saf_token(&bg));
    Sys_free(tok);
}

TEST_F(CliParams, EachWriterKeepsTheOtherHalf) {
    // The daemon writes its real remote stores.
    auto d = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO dx;
    std::memset(d.get(), 0, sizeof(MGTI_CLI_INFO));
    Params_cli_init(d.get(), &dx);
    MGTI_REM_INFO* s1 = add_store(d.get(), "siteB");
    s1->mgt_port = 7720;
    add_gw(s1, 0xC0000210, 721);
    add_gw(s1, 0xC0000211, 721);
    s1->access_mode = MGTI_REM_ACCESS_PULL;
    s1->auto_start = 1;
    s1->use_secure_conn = 1;
    s1->conn_timeout = 20;
    MGTI_REM_INFO* s2 = add_store(d.get(), "siteC");
    s2->mgt_port = 0;
    s2->use_store_access = 1;
    s2->use_secure_conn = 1;
    add_provider(d.get(), "siteC", MGTI_STORE_ACC_PUBLIC, {"a", "b", "c", "d"});
    ASSERT_EQ(Params_cli_write(d.get(), &dx, 0), 1);
    const std::string daemon_lines = "rem_gw            siteB, 7720, 192.0.2.16, 721\n"
                                     "rem_gw            siteB, 7720, 192.0.2.17, 721\n"
                                     "access_mode       siteB, pull\n"
                                     "auto_start        siteB, 1\n"
                                     "use_secure_conn   siteB, 1\n"
                                     "conn_timeout      siteB, 20\n"
                                     "rem_gw            siteC, 0, 127.0.0.1, 0\n"
                                     "access_mode       siteC, push\n"
                                     "auto_start        siteC, 0\n";
    EXPECT_NE(read_file(PARAMS_CLI_FNAME).find(daemon_lines), std::string::npos)
        << read_file(PARAMS_CLI_FNAME);
    // The default connect timeout (8) and a store-access store's secure switch are not written.
    EXPECT_EQ(read_file(PARAMS_CLI_FNAME).find("conn_timeout      siteC"), std::string::npos);
    EXPECT_EQ(read_file(PARAMS_CLI_FNAME).find("use_secure_conn   siteC"), std::string::npos);

    // A client rewrites its half (with the shared descriptors, as the client library holds them).
    auto c = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO cx;
    ASSERT_EQ(read_back(c.get(), &cx, 1), 1);
    EXPECT_EQ(c->num_rem_stores, 0); // the client does not see the daemon's stores
    MGTI_REM_INFO* rc = add_store(c.get(), MGTI_REMCLI_STORE_NAME);
    add_gw(rc, 0xC0000220, 721);
    c->runas_remcli = 1;
    ASSERT_EQ(Params_cli_write(c.get(), &cx, 1), 1);
    const std::string after_client = read_file(PARAMS_CLI_FNAME);
    EXPECT_NE(after_client.find("rem_gw            " MGTI_REMCLI_STORE_NAME ", 720, 192.0.2.32, 721\n" +
                                daemon_lines),
              std::string::npos)
        << after_client;

    // The daemon still reads its stores as it wrote them.
    auto d2 = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO d2x;
    ASSERT_EQ(read_back(d2.get(), &d2x, 0), 1);
    ASSERT_EQ(d2->num_rem_stores, 2);
    EXPECT_STREQ(d2->rem_info[0].name, "siteB");
    EXPECT_EQ(d2->rem_info[0].num_gateways, 2u);
    EXPECT_EQ(d2->rem_info[0].conn_timeout, 20);
    EXPECT_EQ(d2->rem_info[0].access_mode, MGTI_REM_ACCESS_PULL);
    EXPECT_EQ(d2->rem_info[1].use_store_access, 1);
    EXPECT_EQ(d2->rem_info[1].num_gateways, 1u);

    // And a daemon rewrite keeps the client's store.
    ASSERT_EQ(Params_cli_write(d2.get(), &d2x, 0), 1);
    auto c2 = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO c2x;
    ASSERT_EQ(read_back(c2.get(), &c2x, 1), 1);
    ASSERT_EQ(c2->num_rem_stores, 1);
    EXPECT_EQ(c2->rem_info[0].gateways[0].ip, 0xC0000220u);
}

TEST_F(CliParams, MovedCredentialReadsAsCorrupted) {
    add_provider(cli_.get(), "alpha", MGTI_STORE_ACC_PUBLIC, {"p0", "p1", "p2", "p3"});
    ASSERT_EQ(Params_cli_write(cli_.get(), &extra_, 1), 1);
    const std::string text = read_file(PARAMS_CLI_FNAME);
    const size_t at = text.find("store_access      alpha, ");
    ASSERT_NE(at, std::string::npos);
    std::string line = text.substr(at, text.find('\n', at) - at + 1);
    // The same protected text under a store name whose first 4 characters differ.
    std::string moved = line;
    moved.replace(moved.find("alpha"), 5, "omega");
    // And parameter 0's text in position 1 of a third store with the right name prefix.
    std::string swapped = line;
    swapped.replace(swapped.find("alpha"), 5, "alphb");
    const size_t p0 = swapped.find(", ", swapped.find("prov, ") + 4) + 2;
    const size_t p1 = swapped.find(", ", p0) + 2;
    const size_t p1_end = swapped.find(", ", p1);
    const std::string t0 = swapped.substr(p0, p1 - 2 - p0), t1 = swapped.substr(p1, p1_end - p1);
    swapped.replace(p1, t1.size(), t0);
    write_file(PARAMS_CLI_FNAME, text + moved + swapped);

    auto b = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO bx;
    ASSERT_EQ(read_back(b.get(), &bx, 1), 1);
    ASSERT_EQ(b->num_store_acc, 3);
    EXPECT_STREQ(b->store_acc[0].svc_parm[2], "p2");
    for (int k = 0; k < 4; k++)
        EXPECT_STREQ(b->store_acc[1].svc_parm[k], MGTI_CORRUPTED_VALUE) << k;
    EXPECT_STREQ(b->store_acc[2].svc_parm[0], "p0");
    EXPECT_STREQ(b->store_acc[2].svc_parm[1], MGTI_CORRUPTED_VALUE);
    EXPECT_STREQ(b->store_acc[2].svc_parm[2], "p2");
}

TEST_F(CliParams, CredentialProtectionResults) {
    char out[64];
    std::string text = protect("store", 2, "secret");
    unsigned char plain[64];
    std::memset(plain, 0, sizeof(plain));
    EXPECT_EQ(Params_decrypt_pwd("store", 2, text.c_str(), int(text.size()), plain, sizeof(plain)), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(plain), "secret");
    EXPECT_EQ(Params_decrypt_pwd("stoRE", 2, text.c_str(), int(text.size()), plain, sizeof(plain)), -3);
    EXPECT_EQ(Params_decrypt_pwd("store", 1, text.c_str(), int(text.size()), plain, sizeof(plain)), -3);
    EXPECT_EQ(Params_decrypt_pwd("storeXYZ", 2, text.c_str(), int(text.size()), plain, sizeof(plain)), 8)
        << "only the first 4 characters of the tag count";
    EXPECT_EQ(Params_decrypt_pwd("store", 2, text.c_str(), int(text.size()), plain, 7), -1);

    const std::string empty = protect("store", 0, "");
    EXPECT_EQ(Params_decrypt_pwd("store", 0, empty.c_str(), int(empty.size()), plain, sizeof(plain)), 0);

    const std::string big(8185, 'b');
    EXPECT_EQ(Params_encrypt_pwd("s", 0, big.data(), int(big.size()), out, sizeof(out)), -2);
    EXPECT_EQ(Params_encrypt_pwd("s", 0, "abc", 3, out, 10), -1); // output too small for the text

    // Text that decodes to fewer than 8 bytes, or to a partial block, or that is damaged.
    EXPECT_EQ(Params_decrypt_pwd("s", 0, "QUJD", 4, plain, sizeof(plain)), -2);
    EXPECT_EQ(Params_decrypt_pwd("s", 0, "A", 1, plain, sizeof(plain)), -2);
    const std::string twelve = text.substr(0, 16); // 12 bytes: a header and half a block
    EXPECT_EQ(Params_decrypt_pwd("store", 2, twelve.c_str(), 16, plain, sizeof(plain)), -4);
    EXPECT_EQ(Params_decrypt_pwd("s", 0, "ab*d", 4, plain, sizeof(plain)), -1);
}

TEST_F(CliParams, KeySettingReplacesTheBuiltInKey) {
    const std::string under_default = protect("store", 0, "secret");
    unsigned char plain[32];

    ASSERT_EQ(setenv("VESK_CRED_KEY", "00112233445566778899AABBCCDDEEFF", 1), 0);
    const std::string under_setting = protect("store", 0, "secret");
    EXPECT_NE(under_setting, under_default);
    std::memset(plain, 0, sizeof(plain));
    EXPECT_EQ(Params_decrypt_pwd("store", 0, under_setting.c_str(), int(under_setting.size()), plain, 32), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(plain), "secret");
    EXPECT_EQ(Params_decrypt_pwd("store", 0, under_default.c_str(), int(under_default.size()), plain, 32),
              -3);

    // A malformed setting protects nothing instead of falling back silently; the failed write leaves
    // the existing file exactly as it was and no temporary file behind.
    ASSERT_EQ(Params_cli_write(cli_.get(), &extra_, 1), 1);
    const std::string before = read_file(PARAMS_CLI_FNAME);
    ASSERT_EQ(setenv("VESK_CRED_KEY", "not-a-key", 1), 0);
    char out[64];
    EXPECT_LT(Params_encrypt_pwd("store", 0, "x", 1, out, sizeof(out)), -2);
    add_provider(cli_.get(), "alpha", MGTI_STORE_ACC_PUBLIC, {"p0", "p1", "p2", "p3"});
    cli_->max_svr_conn = 9;
    EXPECT_EQ(Params_cli_write(cli_.get(), &extra_, 1), -119);
    EXPECT_EQ(read_file(PARAMS_CLI_FNAME), before);
    EXPECT_EQ(other_files({PARAMS_CLI_FNAME}), "");

    unsetenv("VESK_CRED_KEY");
    std::memset(plain, 0, sizeof(plain));
    EXPECT_EQ(Params_decrypt_pwd("store", 0, under_default.c_str(), int(under_default.size()), plain, 32), 8);
}

struct CliCase {
    std::string text;
    int is_client;
    int result;
    std::function<void(const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO&)> check;
};

TEST_F(CliParams, ReadAppliesTheDocumentedRules) {
    const std::string remcli = MGTI_REMCLI_STORE_NAME;
    const std::string prot_a = "store_access      dup, public, w.exe, l, " + protect("dup", 0, "a") + ", " +
                               protect("dup", 1, "b") + ", " + protect("dup", 2, "c") + ", " +
                               protect("dup", 3, "d") + "\n";
    const CliCase cases[] = {
        {"rem_gw " + remcli + ", 0, 127.0.0.1, 0\n", 1, 1,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             ASSERT_EQ(c.num_rem_stores, 1);
             EXPECT_EQ(c.rem_info[0].use_store_access, 1);
             ASSERT_EQ(c.rem_info[0].num_gateways, 1u);
             EXPECT_EQ(c.rem_info[0].gateways[0].ip, 0x7F000001u);
             EXPECT_EQ(c.rem_info[0].gateways[0].svr_port, 0u);
         }},
        {"rem_gw " + remcli + ", 0, 127.0.0.1, 0\nrem_gw " + remcli + ", 0, 127.0.0.1, 0\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.rem_info[0].num_gateways, 1u);
         }},
        {"rem_gw " + remcli + ", 0, 127.0.0.1, 0\nrem_gw " + remcli + ", 0, 10.0.0.1, 721\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.rem_info[0].num_gateways, 1u);
         }},
        {"rem_gw siteB, 720, 10.0.0.1, 721\nrem_gw siteB, 721, 10.0.0.2, 721\n", 0, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             ASSERT_EQ(c.num_rem_stores, 1);
             EXPECT_EQ(c.rem_info[0].num_gateways, 1u);
         }},
        {"rem_gw siteB, 0, 10.0.0.1, 0\n", 0, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             ASSERT_EQ(c.num_rem_stores, 1); // the store is created, the faulty gateway is not added
             EXPECT_EQ(c.rem_info[0].mgt_port, 720u);
             EXPECT_EQ(c.rem_info[0].num_gateways, 0u);
         }},
        {"rem_gw siteB, 720, 0.0.0.0, 721\n", 0, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.num_rem_stores, 0); }},
        {"rem_gw siteB, 720\n", 0, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.num_rem_stores, 0); }},
        {"rem_gw siteB, 720, 10.0.0.1, 721\naccess_mode siteB, PULL\nconn_timeout siteB, 0\n", 1, 1,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.num_rem_stores, 0); }},
        {"rem_gw siteB, 720, 10.0.0.1, 721\naccess_mode siteB, PULL\nconn_timeout siteB, 0\n", 0, 1,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.rem_info[0].access_mode, MGTI_REM_ACCESS_PULL);
             EXPECT_EQ(c.rem_info[0].conn_timeout, 8);
         }},
        {"rem_gw siteB, 720, 10.0.0.1, 721\nconn_timeout siteB, 65\naccess_mode siteB, both\n", 0, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.rem_info[0].conn_timeout, 8);
             EXPECT_EQ(c.rem_info[0].access_mode, MGTI_REM_ACCESS_PUSH);
         }},
        {"rem_gw siteB, 720, 10.0.0.1, 721\nauto_start siteB, 2\nuse_secure_conn siteB, 1\n", 0, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.rem_info[0].auto_start, 0);
             EXPECT_EQ(c.rem_info[0].use_secure_conn, 1);
         }},
        {"auto_start nosuch, 1\n", 0, -110, [](const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO&) {}},
        {"rem_gw siteS, 0, 127.0.0.1, 0\n", 0, -110, // the daemon needs a provider for such a store
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.rem_info[0].use_store_access, 1);
         }},
        {prot_a + prot_a, 1, 1,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             ASSERT_EQ(c.num_store_acc, 1);
             EXPECT_STREQ(c.store_acc[0].svc_parm[3], "d");
         }},
        {"store_access dup, shared, w.exe, l, a, b, c, d\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.num_store_acc, 0); }},
        {"store_access dup, public, w.exe, l, a\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.num_store_acc, 0); }},
        {"store_access g, public, vesk_gcp_adapter.exe, gcp, <KEY>, zone1\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.num_store_acc, 0); }},
        {"store_access g, public, vesk_gcp_adapter.exe, gcp, <SAF>, zone1\ngcp_saf g, *bad*\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             ASSERT_EQ(c.num_store_acc, 1);
             EXPECT_STREQ(c.store_acc[0].svc_parm[1], "zone1");
             EXPECT_EQ(Params_get_saf_token(&c.store_acc[0]), nullptr);
         }},
        {"store_access g, public, vesk_gcp_adapter.exe, gcp, <SAF>, zone1\ngcp_saf g, A\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(Params_get_saf_token(&c.store_acc[0]), nullptr);
         }},
        {"gcp_saf nosuch, QUJDREVGR0g\n", 1, -110, [](const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO&) {}},
        {"notify_config s1, cacheA, 1\nnotify_config s1, cacheA\nnotify_config s1, cacheB, x\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             ASSERT_EQ(c.num_store_acc, 2); // a duplicate is added again, a bad override is not
             EXPECT_EQ(c.store_acc[0].override, 1u);
             EXPECT_EQ(c.store_acc[1].override, 0u);
             EXPECT_EQ(c.store_acc[1].kind, MGTI_STORE_ACC_NOTIFY);
         }},
        {"selected_store nosuch\n", 1, 1, [](const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO&) {}},
        {"max_svr_conn 1\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.max_svr_conn, 4); }},
        {"max_svr_conn 33\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.max_svr_conn, 4); }},
        {"br_timeout 300\n", 1, 1,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.br_timeout, 255); }},
        {"max_lcl_retries 101\nmax_rem_retries 101\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.max_lcl_retries, 30);
             EXPECT_EQ(c.max_rem_retries, 2);
         }},
        {"max_access_time 256\nruntime_x 1\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.max_access_time, 0); }},
        {"runas_remcli 3\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.runas_remcli, 0); }},
        {"stats_interval 256\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) { EXPECT_EQ(c.stats_interval, 6u); }},
        {"not_ready_timeout 601\n", 1, -110,
         [](const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO& x) { EXPECT_EQ(x.not_ready_timeout, 2u); }},
        {"not_ready_timeout 0\n", 1, 1,
         [](const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO& x) { EXPECT_EQ(x.not_ready_timeout, 0u); }},
        {"allow_stale_reads 1\nignore_key_appid 2\n", 1, -110,
         [](const MGTI_CLI_INFO& c, const MGTI_EXTRA_CLI_INFO&) {
             EXPECT_EQ(c.cli_flags, MGTI_CLI_FLAG_ALLOW_STALE_READS);
         }},
        {"lonely\n", 1, -110, [](const MGTI_CLI_INFO&, const MGTI_EXTRA_CLI_INFO&) {}},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(PARAMS_CLI_FNAME, c.text);
        auto b = std::make_unique<MGTI_CLI_INFO>();
        MGTI_EXTRA_CLI_INFO bx;
        testing::internal::CaptureStderr();
        const int r = read_back(b.get(), &bx, c.is_client);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        c.check(*b, bx);
    }
}

// Service-account tokens are heap blocks the record owns: only the GCP provider of a store takes one, a
// second token line for the store replaces the first, and freeing the record's tokens gives every block
// back. Blocks of the token origin are counted before and after each read.
TEST_F(CliParams, ServiceAccountTokensLiveOnlyInTheGcpProvider) {
    constexpr unsigned kTokenOrigin = 336;
    auto blocks = [] {
        LONGLONG mem, num;
        Sys_mem_origin_totals(kTokenOrigin, &mem, &num);
        return num;
    };
    const std::string gcp = "store_access g, public, vesk_gcp_adapter.exe, gcp, <SAF>, zone1\n";
    const std::string other = "store_access g,private,e l,A l x,a\n"; // a provider of another program
    struct Case {
        const char* what;
        std::string text;
        int result;
        LONGLONG kept; // token blocks the record holds after the read
        const char* token;
    };
    const Case cases[] = {
        {"one token", gcp + "gcp_saf g, " + protect("g", 0, "first") + "\n", 1, 1, "first"},
        {"a second line replaces the first",
         gcp + "gcp_saf g, " + protect("g", 0, "first") + "\ngcp_saf g, " + protect("g", 0, "second") + "\n",
         1, 1, "second"},
        {"found by a fuzzer", other + "gcp_saf g yrAvZhQzo0G\n", -110, 0, nullptr},
        {"another provider", other + "gcp_saf g, " + protect("g", 0, "tok") + "\n", -110, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(PARAMS_CLI_FNAME, c.text);
        auto b = std::make_unique<MGTI_CLI_INFO>();
        MGTI_EXTRA_CLI_INFO bx;
        const LONGLONG before = blocks();
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_back(b.get(), &bx, 1), c.result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(blocks() - before, c.kept);
        ASSERT_EQ(b->num_store_acc, 1);
        const MGTI_STORE_ACC& a = b->store_acc[0];
        if (c.token != nullptr) {
            ASSERT_NE(Params_get_saf_token(&a), nullptr);
            EXPECT_STREQ(Params_get_saf_token(&a), c.token);
        } else {
            // The other provider's parameters are its own text, untouched by the token line.
            EXPECT_STREQ(a.win_svc, "e");
            EXPECT_STREQ(a.svc_parm[0], MGTI_CORRUPTED_VALUE);
            EXPECT_STREQ(a.svc_parm[3], MGTI_CORRUPTED_VALUE);
        }
        Params_cli_free_tokens(b.get());
        EXPECT_EQ(blocks(), before);
        if (c.token != nullptr)
            EXPECT_EQ(Params_get_saf_token(&a), nullptr);
    }
}

TEST_F(CliParams, RecordHoldingTheOtherHalfIsAConsistencyFailure) {
    add_store(cli_.get(), "siteB");
    EXPECT_DEATH(Params_cli_write(cli_.get(), &extra_, 1), "is_client && has_lorn");
}

} // namespace
