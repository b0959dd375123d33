// Backup files, records read back, backup sets, the restore file list and the backup root, without a store.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/seri.h"
#include "common/sys_file.h"
#include "common/sys_util.h"
#include "pmi/br_file.h"

namespace {

constexpr uint32_t kRa = 0xD0001234u;

struct Runtime : ::testing::Environment {
    void SetUp() override { Sys_util_init(); }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Runtime);

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/br_file_test_XXXXXX";
        path_ = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One record as it lies in a backup file, written byte by byte from the documented layout: the 28-byte header
// (marker, version 246, length of the rest), the 536-byte descriptor (lengths at 0..20, key at 24, metadata
// at 64) and the key string, property specification and data.
std::vector<uint8_t> hand_record(uint32_t app_id, uint8_t key_flags, const std::string& ks,
                                 const std::string& ps, const std::string& data, uint32_t parents_len,
                                 uint16_t num_parents, uint32_t timeout, uint8_t gran) {
    const uint32_t rest = 536 + uint32_t(ks.size() + ps.size() + data.size());
    std::vector<uint8_t> b(28 + rest, 0);
    std::memcpy(b.data(), "\r\n--Orvellan-----\r\n", 20);
    put32(b, 20, 246);
    put32(b, 24, rest);
    const size_t d = 28;
    put32(b, d + 0, 40);
    put32(b, d + 4, 448);
    put32(b, d + 8, uint32_t(ks.size()));
    put32(b, d + 12, uint32_t(ps.size()));
    put32(b, d + 16, uint32_t(data.size()));
    put32(b, d + 20, parents_len);
    put32(b, d + 24, app_id);          // key.app_id
    b[d + 28] = key_flags;             // key.flags
    put32(b, d + 24 + 24, 0x11223344); // key.obj_id word 0
    const size_t m = d + 64;           // metadata: 8 index specs of 40 bytes, then size, timeout...
    for (uint16_t i = 0; i < 8; ++i)
        std::memcpy(b.data() + m + 40 * i, &i, 2); // index_spec[i].index
    put32(b, m + 8, 0x55);                         // index_spec[0].value word 0
    b[m + 2] = 1;                                  // index_spec[0].flags: set
    put32(b, m + 324, timeout);
    b[m + 328] = 1; // absolute_timeout
    std::memcpy(b.data() + m + 332, &num_parents, 2);
    b[m + 335] = gran;
    b[m + 352] = 0x99; // parent_list[0].app_id low byte
    size_t at = d + 536;
    for (const std::string* s : {&ks, &ps, &data}) {
        std::memcpy(b.data() + at, s->data(), s->size());
        at += s->size();
    }
    return b;
}

// Reads one record back through the record reader from a file holding `bytes`.
struct ReadBack {
    void* buf = nullptr;
    size_t len = 0;
    int rc = 0;
    ReadBack(const std::vector<uint8_t>& bytes) {
        TempDir dir;
        std::string p = dir.path() + "/r.bak";
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        SYSFILE_STATE fs;
        EXPECT_TRUE(Sysfile_init_state(&fs, p.c_str(), TRUE));
        EXPECT_TRUE(Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr));
        rc = Seri_deserialize_obj_from_file(&fs, &buf, &len);
        Sysfile_close(&fs);
    }
    ~ReadBack() {
        if (buf != nullptr)
            Sys_free(buf);
    }
    const SERI_OBJ* rec() const { return static_cast<const SERI_OBJ*>(buf); }
};

TEST(BrRecord, MetadataOffsetsMatchTheHandWrittenLayout) {
    static_assert(offsetof(VESK_OBJ_METADATA, timeout) == 324);
    static_assert(offsetof(VESK_OBJ_METADATA, absolute_timeout) == 328);
    static_assert(offsetof(VESK_OBJ_METADATA, num_parents) == 332);
    static_assert(offsetof(VESK_OBJ_METADATA, timeout_granularity) == 335);
    static_assert(offsetof(VESK_OBJ_METADATA, parent_list) == 352);
    static_assert(offsetof(SERI_OBJ, parents_len) == 20);
}

TEST(BrRecord, AUserObjectComesBackWithEveryPartAndAllItsParents) {
    std::string parents(40, '\0');
    parents[0] = 0x77;
    auto bytes = hand_record(5, VESK_OBJKEY_FLAG_STRING | VESK_OBJKEY_FLAG_EXT_ID, "key-7", "props",
                             "value" + parents, 40, 3, 90, 1);
    ReadBack r(bytes);
    ASSERT_EQ(r.rc, 1);
    Br_put put;
    ASSERT_TRUE(Br_record_to_put(r.rec(), kRa, &put));
    EXPECT_FALSE(put.is_chunk);
    EXPECT_EQ(put.key.app_id, 5u | BR_READ_MARK);
    EXPECT_EQ(put.key.obj_id.u32_comp[0], 0x11223344u);
    EXPECT_EQ(std::string(static_cast<const char*>(put.pdata), put.data_len), "value");
    EXPECT_EQ(std::string(static_cast<const char*>(put.pkeystring), put.keystring_len), "key-7");
    EXPECT_EQ(std::string(static_cast<const char*>(put.pprop_spec), put.prop_spec_len), "props");
    ASSERT_EQ(put.parents_len, 40u);
    EXPECT_EQ(static_cast<const uint8_t*>(put.pparents)[0], 0x77);
    EXPECT_EQ(put.params.num_parents, 3);
    EXPECT_EQ(put.params.parent_list[0].app_id, 0x99u);
    EXPECT_EQ(put.params.timeout, VESKLIB_TIMEOUT_SECONDS(90));
    EXPECT_EQ(put.params.absolute_timeout, 1);
    EXPECT_EQ(put.params.params_ver, 2);
    EXPECT_EQ(put.metadata.index_spec[0].value.u32_comp[0], 0x55u);
}

TEST(BrRecord, TimeoutsAndDamagedRecords) {
    struct Case {
        const char* what;
        uint32_t app_id;
        uint8_t flags;
        std::string ks, data;
        uint32_t parents_len;
        uint16_t num_parents;
        uint32_t timeout;
        uint8_t gran;
        bool ok;
        uint32_t timeout_word;
    } cases[] = {
        {"minutes within range", 5, 0, "", "d", 0, 2, 70, 0, true, 70},
        {"70,000 minutes become 65,535", 5, 0, "", "d", 0, 0, 70000, 0, true, 65535},
        {"no timeout", 5, 0, "", "", 0, 0, 0, 7, true, 0},
        {"seconds at the limit", 5, 0, "", "d", 0, 0, 0x3FFFFF, 1, true, VESKLIB_TIMEOUT_SECONDS(0x3FFFFF)},
        {"seconds above the limit", 5, 0, "", "d", 0, 0, 0x400000, 1, false, 0},
        {"unknown granularity", 5, 0, "", "d", 0, 0, 5, 2, false, 0},
        {"key string without the string flag", 5, 0, "k", "d", 0, 0, 0, 0, false, 0},
        {"string flag without key string", 5, VESK_OBJKEY_FLAG_STRING, "", "d", 0, 0, 0, 0, false, 0},
        {"three parents but none carried", 5, 0, "", "d", 0, 3, 0, 0, false, 0},
        {"parents carried for two", 5, 0, "", std::string(41, 'p'), 40, 2, 0, 0, false, 0},
        {"parents longer than the data part", 5, 0, "", "d", 40, 3, 0, 0, false, 0},
        {"parents not whole keys", 5, 0, "", std::string(50, 'p'), 30, 3, 0, 0, false, 0},
        {"support object outside the partitions", kRa, VESK_OBJKEY_FLAG_PARTNO, "", "d", 0, 0, 0, 0, false,
         0},
    };
    for (const Case& c : cases) {
        ReadBack r(hand_record(c.app_id, c.flags, c.ks, "", c.data, c.parents_len, c.num_parents, c.timeout,
                               c.gran));
        ASSERT_EQ(r.rc, 1) << c.what;
        Br_put put;
        EXPECT_EQ(Br_record_to_put(r.rec(), kRa, &put), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(put.params.timeout, c.timeout_word) << c.what;
        }
    }
}

// A record's metadata as the store writes it: entry i of the index values is index i.
void number_indexes(SERI_OBJ* rec) {
    for (uint16_t i = 0; i < 8; ++i)
        rec->metadata.index_spec[i].index = i;
}

TEST(BrRecord, RedisSupportObjectsAndChunks) {
    SERI_OBJ rec{};
    number_indexes(&rec);
    rec.key_len = 40;
    rec.key.app_id = kRa;
    rec.key.flags = VESK_OBJKEY_FLAG_PARTNO | VESK_OBJKEY_FLAG_EXT_ID;
    rec.key.obj_id.u32_comp[0] = 1023;
    char data[24] = {};
    rec.data_len = sizeof data;
    rec.portp_data.p = data;
    // A chunk: put as it is, no metadata.
    rec.key.obj_id.u32_comp[1] = BR_RA_TYPE_CHUNK;
    Br_put put;
    ASSERT_TRUE(Br_record_to_put(&rec, kRa, &put));
    EXPECT_TRUE(put.is_chunk);
    EXPECT_EQ(put.key.app_id, kRa);
    rec.metadata_len = 448; // a chunk never has metadata
    EXPECT_FALSE(Br_record_to_put(&rec, kRa, &put));
    // A support object goes back with type 2 and no read mark.
    rec.key.obj_id.u32_comp[1] = BR_RA_TYPE_SUPPORT;
    ASSERT_TRUE(Br_record_to_put(&rec, kRa, &put));
    EXPECT_FALSE(put.is_chunk);
    EXPECT_EQ(put.key.obj_id.u32_comp[1], BR_RA_TYPE_SUPPORT_RESTORED);
    EXPECT_EQ(put.key.app_id, kRa);
    rec.key.obj_id.u32_comp[0] = 1024;
    EXPECT_FALSE(Br_record_to_put(&rec, kRa, &put));
}

TEST(BrRecord, RestoreSelection) {
    SERI_OBJ rec{};
    number_indexes(&rec);
    rec.metadata_len = 448;
    rec.metadata.index_spec[0].flags = 1;
    rec.metadata.index_spec[0].value.u32_comp[0] = 9;
    BR_QUERY_SPEC match{}, miss{};
    match.num_index_specs = miss.num_index_specs = 1;
    match.index_spec[0].flags = miss.index_spec[0].flags = 1;
    match.index_spec[0].value.u32_comp[0] = 9;
    miss.index_spec[0].value.u32_comp[0] = 8;
    struct Case {
        uint32_t rec_app, word0, app;
        const BR_QUERY_SPEC* q;
        Br_select want;
    } cases[] = {
        {7, 0, BR_ALL_APP_IDS, nullptr, Br_select::put},
        {0x20000007, 0, BR_ALL_APP_IDS, nullptr, Br_select::depy_counted},
        {7, 0, 7, nullptr, Br_select::put},
        {7, 0, 7, &match, Br_select::put},
        {7, 0, 7, &miss, Br_select::user_skipped},
        {8, 0, 7, nullptr, Br_select::user_skipped},
        {BR_APPID_NAMES, 7, 7, nullptr, Br_select::put},
        {BR_APPID_NAMES, 8, 7, nullptr, Br_select::name_skipped},
        {0x20000007, 0, 7, nullptr, Br_select::depy_counted},
        {0x20000008, 0, 7, nullptr, Br_select::depy_skipped},
        {kRa, 0, 7, nullptr, Br_select::put},
        {0xC0000007, 0, BR_ALL_APP_IDS, nullptr, Br_select::user_skipped}, // an object's further parents
        {0x50000007, 0, BR_ALL_APP_IDS, nullptr, Br_select::user_skipped}, // its key string
        {BR_APPID_SYSTEM_BACKREST, 0, BR_ALL_APP_IDS, nullptr, Br_select::user_skipped},
        {0x30000005, 0, BR_ALL_APP_IDS, nullptr, Br_select::put},
    };
    for (const Case& c : cases) {
        rec.key.app_id = c.rec_app;
        rec.key.obj_id.u32_comp[0] = c.word0;
        EXPECT_EQ(Br_restore_select(&rec, c.app, c.q, kRa), c.want) << std::hex << c.rec_app << " " << c.app;
    }
    // Index values out of their places (a damaged file): selected without a match, then refused as damaged.
    rec.key.app_id = 7;
    rec.key_len = 40;
    rec.metadata.index_spec[2].index = 9;
    rec.metadata.index_spec[2].flags = 1;
    EXPECT_EQ(Br_restore_select(&rec, 7, &miss, kRa), Br_select::put);
    Br_put put;
    EXPECT_FALSE(Br_record_to_put(&rec, kRa, &put));
    // Without a value the entry's index does not matter: it is put in its place.
    rec.metadata.index_spec[2].flags = 0;
    ASSERT_TRUE(Br_record_to_put(&rec, kRa, &put));
    EXPECT_EQ(put.metadata.index_spec[2].index, 2);
}

TEST(BrNames, FileNamesAndTheirWriters) {
    const std::string base = Br_file_name_base("nightly_2024-05-01-22-00-00");
    const std::string n = Br_backup_file_name(base, "10.0.0.5", 1);
    EXPECT_EQ(n, "vesk_backup_nightly_2024-05-01-22-00-00_10.0.0.5_1.bak");
    Br_file_name_parts p;
    ASSERT_TRUE(Br_parse_backup_file_name(n, &p));
    EXPECT_EQ(p.set_id, "nightly_2024-05-01-22-00-00");
    EXPECT_EQ(p.host_addr_h, 0x0A000005u);
    EXPECT_EQ(p.seq, 1u);
    struct Case {
        const char* name;
        uint32_t host;
    } cases[] = {
        {"vesk_backup_t1_192.0.2.7_0.bak", 0xC0000207u},
        {"vesk_backup__192.0.2.7_12.bak", 0xC0000207u}, // neither file id nor timestamp
        {"vesk_backup_2024_192.0.2.7_0.bak", 0xC0000207u},
        {"vesk_backup_", 0}, // the prefix alone
        {"vesk_backup_x", 0},
        {"vesk_backup_t1_300.0.0.1_0.bak", 0},
        {"vesk_backup_t1_192.0.2.7_x.bak", 0},
        {"other_t1_192.0.2.7_0.bak", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Br_restore_get_host_addr_h_from_file_name(c.name), c.host) << c.name;
}

TEST(BrNames, ARestoreTakesExactlyOneBackupSet) {
    auto names = [](std::initializer_list<const char*> l) {
        return std::vector<std::string>(l.begin(), l.end());
    };
    struct Case {
        std::vector<std::string> names;
        const char* id;
        const char* want;
        bool ambiguous;
    } cases[] = {
        {names({"vesk_backup_t1_1.2.3.4_0.bak", "vesk_backup_t10_1.2.3.4_0.bak"}), "t1", "t1", false},
        {names({"vesk_backup_n_2024-01-01-00-00-00_1.2.3.4_0.bak",
                "vesk_backup_n_2024-02-01-00-00-00_1.2.3.4_0.bak",
                "vesk_backup_n_2024-02-01-00-00-00_1.2.3.5_0.bak"}),
         "n", "n_2024-02-01-00-00-00", false},
        {names({"vesk_backup_n-x_2024-03-01-00-00-00_1.2.3.4_0.bak"}), "n", nullptr, false},
        {names({"vesk_backup__1.2.3.4_0.bak"}), "", "", false},
        {names({"vesk_backup__1.2.3.4_0.bak"}), "t1", nullptr, false},
        {names({"vesk_backup_only_1.2.3.4_0.bak", "vesk_backup_only_1.2.3.4_1.bak"}), "", "only", false},
        {names({"vesk_backup_a_1.2.3.4_0.bak", "vesk_backup_b_1.2.3.4_0.bak"}), "", nullptr, true},
        {names({"vesk_backup_2024-01-01-00-00-00_1.2.3.4_0.bak",
                "vesk_backup_2025-01-01-00-00-00_1.2.3.4_0.bak"}),
         "", "2025-01-01-00-00-00", false},
        {names({"vesk_backup_", "notes.txt"}), "", nullptr, false},
        {names({}), "t1", nullptr, false},
    };
    for (const Case& c : cases) {
        bool amb = false;
        std::string set;
        const bool found = Br_choose_restore_set(c.names, c.id, &set, &amb);
        EXPECT_EQ(found, c.want != nullptr) << c.id << " " << c.names.size();
        EXPECT_EQ(set, c.want != nullptr ? c.want : "") << c.id << " " << c.names.size();
        EXPECT_EQ(amb, c.ambiguous) << c.id << " " << c.names.size();
    }
}

TEST(BrFileList, EntriesMatchTheHandWrittenLayout) {
    std::vector<BR_RESTORE_FILE_ENTRY> list;
    ASSERT_TRUE(
        Br_build_file_list("/x/backup/", std::vector<std::string>{"vesk_backup_t_10.0.0.5_0.bak"}, &list));
    ASSERT_EQ(list.size(), 1u);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(list.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b)), "/x/backup/vesk_backup_t_10.0.0.5_0.bak");
    uint32_t src;
    std::memcpy(&src, b + 260, 4);
    EXPECT_EQ(src, 0x0A000005u);
    EXPECT_FALSE(Br_build_file_list(std::string(250, 'd'),
                                    std::vector<std::string>{"vesk_backup_t_1.1.1.1_0.bak"}, &list));
}

TEST(BrFileList, HostsClaimTheirOwnFilesFirstAndEachFileOnce) {
    const uint32_t A = 0x0A000001, B = 0x0A000002;
    std::vector<std::string> names = {"vesk_backup_t_10.0.0.3_0.bak", "vesk_backup_t_10.0.0.2_0.bak",
                                      "vesk_backup_t_10.0.0.1_0.bak", "vesk_backup_t_10.0.0.1_1.bak"};
    std::vector<BR_RESTORE_FILE_ENTRY> entries;
    ASSERT_TRUE(Br_build_file_list("/d/", names, &entries));
    std::vector<uint8_t> list(reinterpret_cast<uint8_t*>(entries.data()),
                              reinterpret_cast<uint8_t*>(entries.data()) + entries.size() * 268);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(Br_claim_next(list, A, false, 0, &a), 1);
    EXPECT_EQ(a, 2u); // A's own first file
    ASSERT_EQ(Br_claim_next(list, B, false, 0, &b), 1);
    EXPECT_EQ(b, 1u); // B's own
    ASSERT_EQ(Br_claim_next(list, B, true, b, &b), 1);
    EXPECT_EQ(b, 0u); // C's file: B has none left, A's second file stays A's
    ASSERT_EQ(Br_claim_next(list, A, true, a, &a), 1);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(Br_claim_next(list, A, true, a, &a), 0);
    EXPECT_EQ(Br_claim_next(list, B, true, b, &b), 0);
    for (size_t i = 0; i < 4; ++i) {
        BR_RESTORE_FILE_ENTRY e;
        std::memcpy(&e, list.data() + i * 268, 268);
        EXPECT_EQ(e.status, BR_RESTORE_FILE_COMPLETED_SUCCESS) << i;
    }
    // A list from the store that is not whole entries, or a previous index past it, is refused.
    std::vector<uint8_t> cut(list.begin(), list.end() - 1);
    EXPECT_EQ(Br_claim_next(cut, A, false, 0, &a), -1);
    EXPECT_EQ(Br_claim_next(list, A, true, 4, &a), -1);
    // An entry's path names a file of the directory only by its name.
    BR_RESTORE_FILE_ENTRY e{};
    std::strcpy(e.file_path, "/elsewhere/../../etc/vesk_backup_t_10.0.0.1_0.bak");
    EXPECT_EQ(Br_entry_file_name(e), "vesk_backup_t_10.0.0.1_0.bak");
    std::strcpy(e.file_path, "/etc/passwd");
    EXPECT_EQ(Br_entry_file_name(e), "");
    std::memset(e.file_path, 'x', sizeof e.file_path); // no terminator
    EXPECT_EQ(Br_entry_file_name(e), "");
}

TEST(BrRoot, PathsResolveInsideTheBackupRootOnly) {
    struct Case {
        const char* user;
        bool ok;
        const char* rel;
    } cases[] = {
        {"backup", true, ""},
        {"t1", true, "t1"},
        {"a//b/", true, "a/b"},
        {"/opt/store/backup", true, ""},
        {"/opt/store/backup/shared", true, "shared"},
        {"/opt/store/backupX", false, ""},
        {"/etc", false, ""},
        {"../../etc", false, ""},
        {"a/../../b", false, ""},
        {"./a", false, ""},
    };
    for (const Case& c : cases) {
        std::string rel;
        EXPECT_EQ(Br_dir_rel_path("/opt/store/backup", c.user, &rel), c.ok) << c.user;
        if (c.ok) {
            EXPECT_EQ(rel, c.rel) << c.user;
        }
    }
    std::string rel;
    EXPECT_FALSE(Br_dir_rel_path("/r", std::string(128, 'a'), &rel));
}

TEST(BrRoot, NoSymbolicLinkLeadsOutOfTheRoot) {
    TempDir t;
    const std::string root = t.path() + "/backup";
    std::filesystem::create_directory(root);
    std::filesystem::create_directory(t.path() + "/outside");
    std::filesystem::create_directory_symlink(t.path() + "/outside", root + "/out");
    std::filesystem::create_directory(root + "/in");
    std::filesystem::create_directory_symlink("in", root + "/alias");
    int rfd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rfd, 0);
    int fd = -1;
    EXPECT_EQ(Br_dir_open(rfd, "out", false, &fd), -1);
    EXPECT_EQ(Br_dir_open(rfd, "out/sub", true, &fd), -1);
    EXPECT_FALSE(std::filesystem::exists(t.path() + "/outside/sub"));
    EXPECT_EQ(Br_dir_open(rfd, "missing", false, &fd), 0);
    ASSERT_EQ(Br_dir_open(rfd, "alias", false, &fd), 1); // a link that stays inside is followed
    close(fd);
    ASSERT_EQ(Br_dir_open(rfd, "new/deeper", true, &fd), 1);
    close(fd);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/new/deeper"));
    ASSERT_EQ(Br_dir_open(rfd, "", false, &fd), 1);
    close(fd);
    close(rfd);
}

} // namespace
