// The status query diagnostic of the grid helpers against the scripted request service: the invocation it
// sends, and what it makes of each answer (a refused invocation, a reply of the wrong size, no results, and
// results that it prints and removes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../client/storlib_env.h"
#include "mgtcli/node_client.h"

using namespace vesk_test;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

constexpr const char kQuery[] =
    R"({"queryName":"StatusTrackerQuery","modelName":"StatusTracker","resultsType":"table",)"
    R"("continuous":false,"iconShape":"triangle","iconColor":"yellow","propertyNames":["Id","status",)"
    R"("lastUpdate","alarmState","location"],"rowLimit":100000,"where":null})";

template <typename T> std::vector<uint8_t> bytes_of(const T& v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

VESK_OBJKEY results_key() {
    VESK_OBJKEY k{};
    k.app_id = 0x40000000u;
    k.obj_id.u32_comp[0] = 77;
    return k;
}

class NcliTestQuery : public FixtureHandleTest {};

TEST_F(NcliTestQuery, EachAnswerOfTheInvocation) {
    const std::string results = R"({"rowNumber":1,"items":[{"id":"t1"}]})";
    struct Case {
        const char* name;
        int32_t invoke_rc;         // the service's answer to the invocation
        std::vector<uint8_t> data; // its reply data
        int32_t result;            // what the diagnostic returns
        const char* printed;       // a line it prints
        bool reads_results;        // it reads and removes the results object
    } cases[] = {
        {"invocation refused",
         CLMSG_NOT_IMPLEMENTED,
         {},
         -3,
         "Invoke returns -129 objlen 0 sizeof(ires) 96\n",
         false},
        {"reply of the wrong size", 1, std::vector<uint8_t>(40, 0), -3,
         "Invoke returns 1 objlen 40 sizeof(ires) 96\n", false},
        {"nothing succeeded", 1, bytes_of(VESK_INVOKE_RESULT{0, 0, 3, 0, {}, {}}), -4, "no query results\n",
         false},
        {"results", 1, bytes_of(VESK_INVOKE_RESULT{0, 2, 0, 0, results_key(), {}}), 1,
         "Query results: {\"rowNumber\":1,\"items\":[{\"id\":\"t1\"}]}\n", true},
    };
    for (const Case& c : cases) {
        g_fixture->clear();
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            if (rq.hdr.msg_type == CLMSG_INVOKE_REQ_MSG) {
                r.hdr.ret_code = c.invoke_rc;
                r.data = c.data;
                r.hdr.data_len = uint32_t(c.data.size());
            } else if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
                r.data.assign(results.begin(), results.end());
                r.hdr.data_len = uint32_t(results.size());
            }
            return r;
        });
        testing::internal::CaptureStdout();
        const int32_t rc = Ncli_test_query(hdl_);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.result) << c.name << "\n" << out;
        EXPECT_NE(out.find("Start server pmi for query 4 app_id "), std::string::npos) << c.name;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(Vesklib_handle_ready(hdl_), 1) << c.name;

        auto inv = g_fixture->requests_of_type(CLMSG_INVOKE_REQ_MSG);
        ASSERT_EQ(inv.size(), 1u) << c.name;
        VESK_INDEX_HDR q;
        ASSERT_GE(inv[0].body.size(), sizeof q + sizeof kQuery - 1) << c.name;
        std::memcpy(&q, inv[0].body.data(), sizeof q);
        uint32_t app = 0;
        ASSERT_EQ(Vesklib_convert_appname_to_app_id("StatusTracker", 13, &app), 1);
        EXPECT_EQ(q.reserved, uint32_t(VESKLIB_INDEX_OP_INVOKE)) << c.name;
        EXPECT_EQ(q.app_id, app) << c.name;
        EXPECT_EQ(q.invoke_op, 1u) << c.name;
        EXPECT_EQ(q.timeout_s, 60u) << c.name;
        EXPECT_EQ(q.invgrid_id, Vesklib_get_ig_id("__orvellan_svr_inv_IG")) << c.name;
        // The widget query travels behind the request, 247 bytes of it.
        const std::string sent(inv[0].body.end() - (sizeof kQuery - 1), inv[0].body.end());
        EXPECT_EQ(sent, std::string(kQuery)) << c.name;
        EXPECT_EQ(inv[0].hdr.param3, uint32_t(sizeof kQuery - 1)) << c.name;

        const auto reads = g_fixture->requests_of_type(CLMSG_READ_REQ_MSG);
        const auto removes = g_fixture->requests_of_type(CLMSG_REMOVE_REQ_MSG);
        EXPECT_EQ(reads.size(), c.reads_results ? 1u : 0u) << c.name;
        ASSERT_EQ(removes.size(), c.reads_results ? 1u : 0u) << c.name;
        if (c.reads_results) {
            const VESK_OBJKEY want = results_key();
            EXPECT_EQ(std::memcmp(&reads[0].hdr.key, &want, sizeof want), 0) << c.name;
            EXPECT_EQ(std::memcmp(&removes[0].hdr.key, &want, sizeof want), 0) << c.name;
        }
    }
}

} // namespace
