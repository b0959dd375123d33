// A backup host's record writer against its own files, without a store: while the operation runs a record
// goes into the host's file; once the host's status is no longer OK (another host's error, a cancel, or the
// operation gone while its objects were still being read) a record that was read before that makes no file
// and adds nothing, also after the clean-up closed and removed the host's files.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/sys_util.h"
#include "pmi/br_int.h"

namespace {

struct Runtime : ::testing::Environment {
    void SetUp() override { Sys_util_init(); }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Runtime);

struct BrWriter : testing::Test {
    std::string dir;
    std::string data = "the object's data";

    BR_WORKER_STATE& s = br_worker_state;

    void SetUp() override { start_operation(); }
    void TearDown() override { end_operation(); }
    // This host's part of a backup as its preparation leaves it: the directory, the first file open.
    void start_operation() {
        char t[] = "/tmp/br_backup_test_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        s.code = BR_WORKER_STATE_CODE;
        set_status(BR_STATUS_OK);
        s.params = BR_PARAMS{};
        s.params.is_backup = 1;
        std::strcpy(s.host_addr_a, "192.0.2.1");
        s.file_name_base = Br_file_name_base("k1");
        s.backup_dir_path = dir + "/";
        s.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(s.dir_fd, 0);
        s.created_files.clear();
        s.file_sequence_num = 0;
        // The preparation's first file.
        ASSERT_TRUE(Br_backup_init_file());
        ASSERT_TRUE(Br_backup_create_file());
    }
    void end_operation() {
        if (Sysfile_is_open(&s.file_state))
            Sysfile_close(&s.file_state);
        if (s.dir_fd >= 0)
            close(s.dir_fd);
        s.dir_fd = -1;
        s.created_files.clear();
        set_status(BR_STATUS_OK);
        std::filesystem::remove_all(dir);
    }
    void set_status(BR_STATUS status) {
        std::lock_guard<std::mutex> g(s.stats_state.slock_stat);
        s.stats_state.stats.status = uint8_t(status);
    }
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }
    uintmax_t size_of(const std::string& name) const { return std::filesystem::file_size(dir + "/" + name); }
    SERI_OBJ record() {
        SERI_OBJ r{};
        r.key_len = sizeof(VESK_OBJKEY);
        r.metadata_len = sizeof(VESK_OBJ_METADATA);
        r.key.app_id = 5;
        r.key.obj_id.u32_comp[0] = 77;
        r.data_len = uint32_t(data.size());
        r.portp_data.p = data.data();
        return r;
    }
    // What the worker's clean-up of an ended backup does to this host's part: the file closed, then every file
    // this host made removed.
    void remove_host_part() {
        std::lock_guard<std::mutex> g(s.lock_file);
        if (Sysfile_is_open(&s.file_state)) {
            ASSERT_TRUE(Sysfile_close(&s.file_state));
        }
        for (const std::string& n : s.created_files)
            ASSERT_EQ(unlinkat(s.dir_fd, n.c_str(), 0), 0) << n;
        s.created_files.clear();
    }
};

TEST_F(BrWriter, ARecordGoesIntoTheHostsFileWhileTheOperationRuns) {
    ASSERT_EQ(files(), std::set<std::string>{"vesk_backup_k1_192.0.2.1_0.bak"});
    EXPECT_EQ(Br_backup_write_record(record()), Br_write::written);
    EXPECT_EQ(Br_backup_write_record(record()), Br_write::written);
    EXPECT_EQ(files(), std::set<std::string>{"vesk_backup_k1_192.0.2.1_0.bak"});
    const SERI_OBJ r = record();
    EXPECT_EQ(size_of("vesk_backup_k1_192.0.2.1_0.bak"), 2 * Seri_get_obj_len(&r));
}

// A record read before the host's status changed reaches the writer after it: whether the clean-up has already
// closed and removed the host's files or not yet, nothing is written, no file is made, and the status (an
// error, or a cancel that must stay a cancel) is left as it is.
TEST_F(BrWriter, ARecordOfAnOperationNoLongerRunningMakesNoFile) {
    struct Case {
        const char* what;
        BR_STATUS status;
        bool cleaned_up;
    } cases[] = {
        {"an error, after the clean-up", BR_STATUS_ERROR, true},
        {"a cancel, after the clean-up", BR_STATUS_CANCELLED, true},
        {"an error, before the clean-up", BR_STATUS_ERROR, false},
        {"a cancel, before the clean-up", BR_STATUS_CANCELLED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        end_operation();
        start_operation();
        ASSERT_EQ(Br_backup_write_record(record()), Br_write::written);
        const uintmax_t written = size_of("vesk_backup_k1_192.0.2.1_0.bak");
        set_status(c.status);
        if (c.cleaned_up)
            remove_host_part();
        EXPECT_EQ(Br_backup_write_record(record()), Br_write::ended);
        EXPECT_EQ(Br_host_status(), c.status);
        if (c.cleaned_up) {
            EXPECT_TRUE(files().empty()) << *files().begin();
            EXPECT_TRUE(s.created_files.empty());
        } else {
            EXPECT_EQ(files(), std::set<std::string>{"vesk_backup_k1_192.0.2.1_0.bak"});
            EXPECT_EQ(size_of("vesk_backup_k1_192.0.2.1_0.bak"), written);
            remove_host_part();
            EXPECT_TRUE(files().empty());
        }
    }
}

} // namespace
