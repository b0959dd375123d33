// Object record files: the record layout byte for byte (written and hand-written records), reading
// back with buffer reuse, the older record versions, and every way a damaged file is refused.
#include "common/seri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

// Little-endian byte builder for hand-written records.
struct Bytes {
    std::string b;
    Bytes& raw(const std::string& s) {
        b += s;
        return *this;
    }
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& fill(size_t n, char c) {
        b.append(n, c);
        return *this;
    }
};

const std::string kMarker("\r\n--Orvellan-----\r\n\0", 20);

// A 40-byte key: app id, flags, type index, reserved, ext id, obj id.
std::string key_bytes(uint32_t app_id, uint8_t fill) {
    Bytes k;
    k.u32(app_id)
        .raw(std::string(1, '\x02'))
        .raw(std::string(1, '\x00'))
        .fill(2, 0)
        .fill(32, static_cast<char>(fill));
    return k.b;
}

std::string metadata_bytes(size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i)
        m.push_back(static_cast<char>(0x40 + i % 50));
    return m;
}

// A record of today's layout (versions 246 and 200).
std::string record(uint32_t version, uint32_t app_id, const std::string& ks, const std::string& ps,
                   const std::string& data, uint32_t key_len = 40, uint32_t md_len = 448,
                   int length_delta = 0) {
    Bytes r;
    r.raw(kMarker).u32(version).u32(
        static_cast<uint32_t>(536 + ks.size() + ps.size() + data.size() + length_delta));
    r.u32(key_len).u32(md_len).u32(static_cast<uint32_t>(ks.size())).u32(static_cast<uint32_t>(ps.size()));
    r.u32(static_cast<uint32_t>(data.size())).u32(0);
    r.raw(key_bytes(app_id, 0x11)).raw(metadata_bytes(448));
    r.u64(0xDEADBEEF).u64(0xDEADBEEF).u64(0xDEADBEEF); // pointer fields: meaningless in a file
    r.raw(ks).raw(ps).raw(data);
    return r.b;
}

// A record of version 158: 504-byte descriptor, no property spec.
std::string record_v158(uint32_t app_id, const std::string& ks, const std::string& data,
                        uint32_t md_len = 432) {
    Bytes r;
    r.raw(kMarker).u32(158).u32(static_cast<uint32_t>(504 + ks.size() + data.size()));
    r.u32(40).u32(md_len).u32(static_cast<uint32_t>(ks.size())).u32(static_cast<uint32_t>(data.size()));
    r.raw(key_bytes(app_id, 0x22)).raw(metadata_bytes(432)).u64(1).u64(2);
    r.raw(ks).raw(data);
    return r.b;
}

class Seri : public rta::TracedSuite<Seri> {
protected:
    void TearDown() override {
        if (buf_ != nullptr)
            Sys_free(buf_);
    }

    std::string file(const std::string& content) {
        std::string path = dir_.file("f" + std::to_string(seq_++));
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void open_read(SYSFILE_STATE* fs, const std::string& path) {
        ASSERT_TRUE(Sysfile_init_state(fs, path.c_str(), TRUE));
        ASSERT_TRUE(Sysfile_open(fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr));
    }
    int read_one(const std::string& content) {
        SYSFILE_STATE fs;
        open_read(&fs, file(content));
        int rc = Seri_deserialize_obj_from_file(&fs, &buf_, &len_);
        Sysfile_close(&fs);
        return rc;
    }
    SERI_OBJ* obj() const { return static_cast<SERI_OBJ*>(buf_); }

    rta::TempDir dir_;
    int seq_ = 0;
    void* buf_ = nullptr;
    size_t len_ = 0;
};

SERI_OBJ make_obj(const std::string& ks, const std::string& ps, const std::string& data) {
    SERI_OBJ o;
    memset(&o, 0, sizeof o);
    o.key_len = 40;
    o.metadata_len = 448;
    o.keystring_len = static_cast<ULONG>(ks.size());
    o.prop_spec_len = static_cast<ULONG>(ps.size());
    o.data_len = static_cast<ULONG>(data.size());
    std::string k = key_bytes(0x00000123, 0x11);
    memcpy(&o.key, k.data(), 40);
    std::string m = metadata_bytes(448);
    memcpy(&o.metadata, m.data(), 448);
    o.portp_keystring.p = ks.empty() ? nullptr : const_cast<char*>(ks.data());
    o.portp_prop_spec.p = ps.empty() ? nullptr : const_cast<char*>(ps.data());
    o.portp_data.p = data.empty() ? nullptr : const_cast<char*>(data.data());
    return o;
}

TEST_F(Seri, WrittenRecordMatchesTheLayout) {
    std::string ks(10, 'k'), ps(20, 'p'), data(30, 'd');
    SERI_OBJ o = make_obj(ks, ps, data);
    EXPECT_EQ(Seri_get_obj_len(&o), 624u);
    std::string path = dir_.file("out");
    SYSFILE_STATE fs;
    ASSERT_TRUE(Sysfile_init_state(&fs, path.c_str(), TRUE));
    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_MUST_NOT_EXIST, nullptr));
    ASSERT_EQ(Seri_serialize_obj_to_file(&fs, &o), 1);
    ASSERT_TRUE(Sysfile_close(&fs));
    std::string got = rta::read_file(path);
    ASSERT_EQ(got.size(), 624u);
    // The first 28 bytes: marker, version 246, length of the rest (536 + 60).
    const unsigned char head[28] = {'\r', '\n', '-', '-', 'O',  'r',  'v', 'e',  'l',  'l',
                                    'a',  'n',  '-', '-', '-',  '-',  '-', '\r', '\n', 0,
                                    0xF6, 0,    0,   0,   0x54, 0x02, 0,   0};
    EXPECT_EQ(memcmp(got.data(), head, 28), 0);
    // The whole record equals the hand-written one, pointer fields written as zeros.
    std::string expect = record(246, 0x123, ks, ps, data);
    expect.replace(28 + 512, 24, std::string(24, '\0'));
    EXPECT_EQ(got, expect);
}

TEST_F(Seri, HandWrittenRecordsReadBack) {
    std::string content = record(246, 0x123, "key-string", "props", "the data") + record(246, 7, "", "", "") +
                          record(246, 8, "", "", "x");
    SYSFILE_STATE fs;
    open_read(&fs, file(content));
    ASSERT_EQ(Seri_deserialize_obj_from_file(&fs, &buf_, &len_), 1);
    ASSERT_NE(buf_, nullptr);
    EXPECT_EQ(len_, 536u + 23 + SERI_BUF_SPARE);
    SERI_OBJ* o = obj();
    EXPECT_EQ(o->key_len, 40u);
    EXPECT_EQ(o->metadata_len, 448u);
    EXPECT_EQ(o->key.app_id, 0x123u);
    EXPECT_EQ(o->key.flags, 2);
    EXPECT_EQ(memcmp(&o->metadata, metadata_bytes(448).data(), 448), 0);
    EXPECT_EQ(std::string(static_cast<char*>(o->portp_keystring.p), o->keystring_len), "key-string");
    EXPECT_EQ(std::string(static_cast<char*>(o->portp_prop_spec.p), o->prop_spec_len), "props");
    EXPECT_EQ(std::string(static_cast<char*>(o->portp_data.p), o->data_len), "the data");
    EXPECT_EQ(static_cast<char*>(o->portp_keystring.p), static_cast<char*>(buf_) + 536);

    // A record with no variable parts: length 536, null pointers; the buffer is reused.
    void* first = buf_;
    ASSERT_EQ(Seri_deserialize_obj_from_file(&fs, &buf_, &len_), 1);
    EXPECT_EQ(buf_, first);
    EXPECT_EQ(obj()->key.app_id, 7u);
    EXPECT_EQ(obj()->portp_keystring.p, nullptr);
    EXPECT_EQ(obj()->portp_prop_spec.p, nullptr);
    EXPECT_EQ(obj()->portp_data.p, nullptr);
    ASSERT_EQ(Seri_deserialize_obj_from_file(&fs, &buf_, &len_), 1);
    EXPECT_EQ(obj()->key.app_id, 8u);
    EXPECT_EQ(obj()->portp_keystring.p, nullptr);
    EXPECT_EQ(*static_cast<char*>(obj()->portp_data.p), 'x');
    // The end of the file frees the buffer.
    ASSERT_EQ(Seri_deserialize_obj_from_file(&fs, &buf_, &len_), 1);
    EXPECT_EQ(buf_, nullptr);
    EXPECT_EQ(len_, 0u);
    Sysfile_close(&fs);

    EXPECT_EQ(read_one(""), 1); // an empty file
    EXPECT_EQ(buf_, nullptr);
}

TEST_F(Seri, RoundTripOfManyRecords) {
    std::string path = dir_.file("many");
    SYSFILE_STATE fs;
    ASSERT_TRUE(Sysfile_init_state(&fs, path.c_str(), TRUE));
    ASSERT_TRUE(Sysfile_open(&fs, SYSFILE_WRITE_APPEND, SYSFILE_CREATE_IF_NOT_EXIST, nullptr));
    std::vector<std::string> datas;
    ULONGLONG total = 0;
    for (int i = 0; i < 20; ++i) {
        datas.push_back(std::string(static_cast<size_t>(i * 397 % 5000), static_cast<char>('a' + i)));
        SERI_OBJ o = make_obj(i % 3 ? "ks" + std::to_string(i) : "", i % 2 ? "p" : "", datas.back());
        o.key.app_id = static_cast<ULONG>(i + 1);
        total += Seri_get_obj_len(&o);
        ASSERT_EQ(Seri_serialize_obj_to_file(&fs, &o), 1);
    }
    ASSERT_TRUE(Sysfile_close(&fs));
    ULONGLONG size = 0;
    ASSERT_TRUE(Sysfile_get_len(path.c_str(), &size));
    EXPECT_EQ(size, total);
    open_read(&fs, path);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Seri_deserialize_obj_from_file(&fs, &buf_, &len_), 1) << i;
        EXPECT_EQ(obj()->key.app_id, static_cast<ULONG>(i + 1));
        EXPECT_EQ(std::string(static_cast<char*>(obj()->portp_data.p ? obj()->portp_data.p : (void*)""),
                              obj()->data_len),
                  datas[i]);
    }
    ASSERT_EQ(Seri_deserialize_obj_from_file(&fs, &buf_, &len_), 1);
    EXPECT_EQ(buf_, nullptr);
    Sysfile_close(&fs);
}

TEST_F(Seri, OlderVersionsAreRead) {
    // Version 200: today's layout.
    ASSERT_EQ(read_one(record(200, 0x55, "ks", "ps", "data")), 1);
    EXPECT_EQ(obj()->key.app_id, 0x55u);
    EXPECT_EQ(std::string(static_cast<char*>(obj()->portp_data.p), 4), "data");
    // Version 200 of a store-internal application: to be skipped.
    EXPECT_EQ(read_one(record(200, 0x20000005, "", "", "data")), 0);
    EXPECT_NE(new_trace().find("Tr [ser-doff 7.1]"), std::string::npos);
    // Version 246 of such an application is read normally.
    EXPECT_EQ(read_one(record(246, 0x20000005, "", "", "data")), 1);

    // Version 158: converted into today's descriptor.
    ASSERT_EQ(read_one(record_v158(0x66, "old-key", "old data")), 1);
    SERI_OBJ* o = obj();
    EXPECT_EQ(o->key_len, 40u);
    EXPECT_EQ(o->metadata_len, 448u);
    EXPECT_EQ(o->prop_spec_len, 0u);
    EXPECT_EQ(o->portp_prop_spec.p, nullptr);
    EXPECT_EQ(o->key.app_id, 0x66u);
    EXPECT_EQ(memcmp(&o->metadata, metadata_bytes(432).data(), 432), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&o->metadata) + 432, 16), std::string(16, '\0'));
    EXPECT_EQ(std::string(static_cast<char*>(o->portp_keystring.p), o->keystring_len), "old-key");
    EXPECT_EQ(std::string(static_cast<char*>(o->portp_data.p), o->data_len), "old data");

    // Version 158 of a store-internal object: the structure's code is brought up to date.
    Bytes d;
    d.u32(0xA5A50704).raw("rest");
    ASSERT_EQ(read_one(record_v158(0x20000001, "", d.b)), 1);
    ULONG code;
    memcpy(&code, obj()->portp_data.p, 4);
    EXPECT_EQ(code, 0xA5A50804u);
    EXPECT_EQ(read_one(record_v158(0x20000001, "", "no code")), -1);
    EXPECT_EQ(read_one(record_v158(0x20000001, "", "")), -1);
    EXPECT_NE(new_trace().find("Tr [ser-doff 12.0.0]"), std::string::npos);
}

TEST_F(Seri, DamagedFilesAreRefused) {
    std::string good = record(246, 1, "ks", "ps", "some data");
    struct Case {
        const char* what;
        std::string content;
        const char* trace;
    };
    std::string newer = good;
    newer[20] = static_cast<char>(247);
    std::string unknown = good;
    unknown[20] = 100;
    std::string bad_marker = good;
    bad_marker[5] = 'X';
    std::string short_len = record(246, 1, "", "", "");
    short_len[24] = 0x10; // length 528
    short_len[25] = 0x02;
    std::string v158_long = record_v158(1, "k", "d") + "X"; // the length says one byte more than the parts
    v158_long[24] = static_cast<char>(507 & 0xFF);
    v158_long[25] = static_cast<char>(507 >> 8);
    const Case cases[] = {
        {"newer version", newer, "Restore: object version 247 is newer than current version 246.\n"},
        {"unknown version", unknown, "Tr [ser-doff 4] 100\n"},
        {"damaged marker", bad_marker, "Tr [ser-doff 1]\n"},
        {"cut inside the body", good.substr(0, good.size() - 3), "Tr [ser-doff 7] "},
        {"cut inside the header", good.substr(0, 10), ""},
        {"length below the descriptor", short_len, "Tr [ser-doff 2] 528 8\n"},
        {"lengths disagree", record(246, 1, "ks", "ps", "data", 40, 448, 1) + "X",
         "Tr [ser-doff 8] 545 544\n"},
        {"wrong key length", record(246, 1, "", "", "", 39), "Tr [ser-doff 10] 39 40\n"},
        {"wrong metadata length", record(246, 1, "", "", "", 40, 100), "Tr [ser-doff 11] 100 448\n"},
        {"v158 lengths disagree", v158_long, "Tr [ser-doff 9.0.0] 507 1 1 504\n"},
        {"v158 wrong metadata length", record_v158(1, "", "", 448), "Tr [ser-doff 9.0.2] 448 432\n"},
    };
    for (const Case& c : cases) {
        mark_ = rta::read_file(log_->file("vesk_tlog0.txt")).size();
        EXPECT_EQ(read_one(c.content), -1) << c.what;
        if (c.trace[0] != '\0') {
            EXPECT_NE(new_trace().find(c.trace), std::string::npos) << c.what << ": " << new_trace();
        }
    }
    // Metadata length 0 is accepted.
    EXPECT_EQ(read_one(record(246, 1, "", "", "", 40, 0)), 1);
}

// A header whose declared length runs past the end of the file is refused before anything is allocated
// for it: the caller's buffer is neither replaced nor grown, whatever the header claims.
TEST_F(Seri, DeclaredLengthBeyondTheFileAllocatesNothing) {
    for (uint32_t declared : {600u, 100000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes h;
        h.raw(kMarker).u32(246).u32(declared);
        ASSERT_EQ(buf_, nullptr);
        EXPECT_EQ(read_one(h.b), -1) << declared;
        EXPECT_EQ(buf_, nullptr) << declared;
        EXPECT_EQ(len_, 0u) << declared;
        EXPECT_NE(new_trace().find("Tr [ser-doff 7] 0 " + std::to_string(declared)), std::string::npos)
            << new_trace();
        // Version 158 likewise (its buffer would be the length plus a descriptor).
        Bytes o;
        o.raw(kMarker).u32(158).u32(declared).fill(40, 0);
        EXPECT_EQ(read_one(o.b), -1) << declared;
        EXPECT_EQ(len_, 0u) << declared;
    }
    // A buffer the caller already holds is left as it was.
    ASSERT_EQ(read_one(record(246, 1, "", "", "x")), 1);
    void* held = buf_;
    size_t held_len = len_;
    Bytes h;
    h.raw(kMarker).u32(246).u32(0xFFFFFFF0u).fill(8, 0);
    EXPECT_EQ(read_one(h.b), -1);
    EXPECT_EQ(buf_, held);
    EXPECT_EQ(len_, held_len);
    EXPECT_EQ(obj()->key.app_id, 1u);
}

TEST(SeriFailures, BufferAndSizeMustAgree) {
    rta::TempDir dir;
    std::string path = dir.file("f");
    std::ofstream(path) << "";
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        Sys_set_break_enabled(0);
        SYSFILE_STATE fs;
        Sysfile_init_state(&fs, path.c_str(), TRUE);
        Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr);
        char b[8];
        void* buf = b;
        size_t len = 0;
        Seri_deserialize_obj_from_file(&fs, &buf, &len);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_NE(
        r.err.find("Assert (*ppobj_buf_out == NULL && *pobj_buf_len_out == 0 || *ppobj_buf_out != NULL && "
                   "*pobj_buf_len_out > 0) failed"),
        std::string::npos)
        << r.err;
}

} // namespace
