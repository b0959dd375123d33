// The settings server management keeps in the request service: the gateway lists and what a client gets
// of them, the site name, the registered client hosts, the cached application information and the
// switches; and the clear of the host's stores.
#include "service/filt.h"

#include "../store/stor_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgtcli/mgt_msg.h"

namespace {

using namespace stor_test;

class FiltSettings : public ::testing::Test {
protected:
    void SetUp() override {
        Sys_util_init();
        pfilt_ = new FILT_STATE{};
        Filt_state_init(pfilt_, 2, 0x7F000001, nullptr);
        Filt_settings_init(pfilt_, 4096);
    }
    void TearDown() override {
        Filt_state_cleanup(pfilt_);
        delete pfilt_;
    }
    // n hosts: public address 10.1.0.i port 2000+i, private address 192.168.0.i port 1000+i, each mastering
    // partition i.
    static void lists(ULONG n, std::vector<CLMSG_GINFO>* pub, std::vector<CLMSG_GINFO>* prv, ULONG salt = 0) {
        pub->assign(n, CLMSG_GINFO{});
        prv->assign(n, CLMSG_GINFO{});
        for (ULONG i = 0; i < n; ++i) {
            (*pub)[i] = CLMSG_GINFO{CLMSG_GINFO_CODE, 0x0A010000u + i + salt, 2000 + i + salt, {}};
            (*prv)[i] = CLMSG_GINFO{CLMSG_GINFO_CODE, 0xC0A80000u + i + salt, 1000 + i + salt, {}};
            (*prv)[i].part_map[i / 32 % 32] = 1u << (i % 32);
        }
    }
    FILT_STATE* pfilt_ = nullptr;
};

TEST_F(FiltSettings, StartValues) {
    EXPECT_EQ(pfilt_->ngwy, 0u);
    for (ULONG i = 0; i < FILT_MAX_GWY; ++i) {
        EXPECT_EQ(pfilt_->gwy_list[i].code, CLMSG_GINFO_CODE);
        EXPECT_EQ(pfilt_->prv_gwy_list[i].code, CLMSG_GINFO_CODE);
        EXPECT_EQ(pfilt_->gwy_list[i].host, 0u);
    }
    EXPECT_EQ(pfilt_->max_client_cache, 4096u);
    EXPECT_EQ(pfilt_->query_lb, 1);
    EXPECT_EQ(pfilt_->cre_time_support, 1);
    EXPECT_EQ(pfilt_->lstats_enabled, 1);
    EXPECT_EQ(pfilt_->use_old_alloc, 0);
    EXPECT_EQ(Filt_get_event_ip(pfilt_), 0u);
}

TEST_F(FiltSettings, ShorterGatewayListLeavesTheTailButCountsOnlyItsOwn) {
    std::vector<CLMSG_GINFO> pub, prv;
    lists(5, &pub, &prv);
    Filt_set_gateway_list(pfilt_, 0x00070001, 5, pub.data(), prv.data());
    lists(3, &pub, &prv, 100);
    Filt_set_gateway_list(pfilt_, 0x00070002, 3, pub.data(), prv.data());
    EXPECT_EQ(pfilt_->ngwy, 3u);
    EXPECT_EQ(pfilt_->gwy_list_id, 0x00070002u);
    EXPECT_EQ(pfilt_->gwy_list[2].host, 0x0A010000u + 102);
    EXPECT_EQ(pfilt_->gwy_list[3].host, 0x0A010003u) << "entry 3 of the earlier list stays";
    EXPECT_EQ(pfilt_->prv_gwy_list[4].port, 1004u);
}

TEST_F(FiltSettings, ClientGetsTheAddressesAndPortsItAskedFor) {
    std::vector<CLMSG_GINFO> pub, prv;
    lists(2, &pub, &prv);
    Filt_set_gateway_list(pfilt_, 0x00090004, 2, pub.data(), prv.data());
    struct Case {
        ULONG addr_choice;
        bool ssl;
        ULONG host1, port1;
    };
    const Case cases[] = {
        {0, false, 0x0A010001u, 1001}, // public address, plain (private) port
        {0, true, 0x0A010001u, 2001},  // public address, TLS (public) port
        {1, false, 0xC0A80001u, 1001}, // private address, plain port
        {1, true, 0xC0A80001u, 2001},  // private address, TLS port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addr_choice) + (c.ssl ? " tls" : " plain"));
        CLMSG_GINFO out[FILT_MAX_GWY];
        ULONG id = 0;
        ASSERT_EQ(Filt_gwy_entries(pfilt_, c.addr_choice, true, c.ssl, out, &id), 2u);
        EXPECT_EQ(id, 0x00090004u);
        EXPECT_EQ(out[1].code, CLMSG_GINFO_CODE);
        EXPECT_EQ(out[1].host, c.host1);
        EXPECT_EQ(out[1].port, c.port1);
        EXPECT_EQ(out[1].part_map[0], 2u) << "the partitions come from the private list";
    }
}

TEST_F(FiltSettings, OldClientsGetAtMost64Gateways) {
    std::vector<CLMSG_GINFO> pub, prv;
    lists(100, &pub, &prv);
    Filt_set_gateway_list(pfilt_, 1, 100, pub.data(), prv.data());
    CLMSG_GINFO out[FILT_MAX_GWY];
    ULONG id = 0;
    EXPECT_EQ(Filt_gwy_entries(pfilt_, 0, false, false, out, &id), 64u);
    EXPECT_EQ(Filt_gwy_entries(pfilt_, 0, true, false, out, &id), 100u);
    EXPECT_EQ(out[99].host, 0x0A010000u + 99);
    Filt_set_gateway_list(pfilt_, 2, 0, pub.data(), prv.data());
    EXPECT_EQ(Filt_gwy_entries(pfilt_, 0, true, false, out, &id), 0u);
    EXPECT_EQ(id, 2u);
}

TEST_F(FiltSettings, SiteNameKeepsAtMost79Characters) {
    const std::string longname(100, 'x');
    Filt_set_lorn_local_name(pfilt_, longname.c_str());
    EXPECT_EQ(std::string(pfilt_->lorn_local_name), longname.substr(0, 79));
    Filt_set_lorn_local_name(pfilt_, "east");
    EXPECT_STREQ(pfilt_->lorn_local_name, "east");
    EXPECT_EQ(pfilt_->lorn_local_name[5], '\0') << "the rest of the field is cleared";
}

TEST_F(FiltSettings, RemoteClientConfiguration) {
    MGTI_REMCLI_CONFIG* arr = nullptr;
    EXPECT_EQ(Filt_get_remcli_config(pfilt_, &arr), 0);
    EXPECT_EQ(arr, nullptr) << "no client host at all: no array";

    FILT_CLDESCR* a = Filt_cldescr_ref(pfilt_, 0x0A000001);
    FILT_CLDESCR* a2 = Filt_cldescr_ref(pfilt_, 0x0A000001);
    FILT_CLDESCR* b = Filt_cldescr_ref(pfilt_, 0x0A000002);
    ASSERT_EQ(a, a2);
    EXPECT_EQ(Filt_cldescr_ref(pfilt_, FILT_LOCALHOST), nullptr);
    EXPECT_EQ(Filt_get_remcli_config(pfilt_, &arr), 0);
    ASSERT_NE(arr, nullptr) << "client hosts but none registered: an empty array";
    Sys_free(arr);
    arr = nullptr;

    {
        Sys_spin_guard g(&pfilt_->slock);
        a->is_remcli = 1;
        pfilt_->nremcli++;
    }
    ASSERT_EQ(Filt_get_remcli_config(pfilt_, &arr), 1);
    EXPECT_EQ(arr[0].host_id, 0x0A000001u);
    EXPECT_EQ(arr[0].num_conn, 2u);
    Sys_free(arr);
    Filt_cldescr_release(pfilt_, a);
    Filt_cldescr_release(pfilt_, a2);
    Filt_cldescr_release(pfilt_, b);
    EXPECT_EQ(Filt_get_remcli_config(pfilt_, &arr), 0);
}

TEST_F(FiltSettings, RefreshDropsTheCachedApplicationInformation) {
    BLOCKQ q;
    Blockq_init(&q, 900);
    FILT_ADESCR* pad = Filt_register_app_events(pfilt_, 42, 1234, 0, 0, 0, nullptr, &q, 0, 0, 0);
    ASSERT_NE(pad, nullptr);
    pad->info_valid = 1;
    std::memset(&pad->info, 0x5A, sizeof pad->info);
    Filt_refresh_app_descr(pfilt_, 43); // another application: untouched
    EXPECT_EQ(pad->info_valid, 1u);
    Filt_refresh_app_descr(pfilt_, 42);
    EXPECT_EQ(pad->info_valid, 0u);
    MGTI_APP_INFO zero{};
    EXPECT_EQ(std::memcmp(&pad->info, &zero, sizeof zero), 0);
    Filt_adescr_purge(pfilt_, &q);
}

TEST_F(FiltSettings, Switches) {
    Filt_set_query_lb(pfilt_, 0);
    Filt_use_old_alloc(pfilt_, 1);
    Filt_set_cre_time_support(pfilt_, 0);
    Filt_set_store_stats(pfilt_, 17);
    Filt_update_store_load_stats(pfilt_, 3, 40, 50);
    EXPECT_EQ(pfilt_->query_lb, 0);
    EXPECT_EQ(pfilt_->use_old_alloc, 1);
    EXPECT_EQ(pfilt_->cre_time_support, 0);
    EXPECT_EQ(pfilt_->store_stats, 17u);
    EXPECT_EQ(pfilt_->nhosts, 3u);
    EXPECT_EQ(pfilt_->load2, 50u);
}

TEST(FiltClearAppId, UserAllAndRedisObjectsOnly) {
    const ULONG ra = 0xD0000123;
    struct Case {
        ULONG app_id;
        bool ok;
    };
    const Case cases[] = {
        {0, true},  {7, true},           {MGTI_MAX_APP_ID, true}, {MGTI_ALL_APP_IDS, true},
        {ra, true}, {0x10000000, false}, {0x30000003, false},     {0xD0000124, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filt_clear_app_id_ok(c.app_id, ra), c.ok) << std::hex << c.app_id;
}

TEST_F(FiltSettings, ClearRemovesOneApplicationOrAllFromEveryStore) {
    STOR_MGT_STATE* m = new_manager();
    pfilt_->pstormgt = m;
    STOR_STATE* master = store(20, m);
    STOR_STATE* replica = Stor_alloc_store(m, 21, 0, nullptr);
    ASSERT_NE(replica, nullptr);
    for (ULONG app : {5u, 6u}) {
        ASSERT_TRUE(put(master, obj(pkey(20, app, app), 0, 50, 0, m)));
        ASSERT_TRUE(put(replica, obj(pkey(21, app, app), 0, 50, 0, m)));
    }
    Filt_clear(pfilt_, 5);
    EXPECT_EQ(master->nobj, 1u);
    EXPECT_EQ(replica->nobj, 1u);
    STOR_OBJDSC* d = nullptr;
    ULONG len = 0;
    const VESK_OBJKEY k6 = pkey(20, 6, 6);
    EXPECT_EQ(Stor_lookup_obj(master, &d, &len, &k6), 1) << "the other application stays";
    Filt_clear(pfilt_, MGTI_ALL_APP_IDS);
    EXPECT_EQ(master->nobj, 0u);
    EXPECT_EQ(replica->nobj, 0u);
    pfilt_->pstormgt = nullptr;
}

} // namespace
