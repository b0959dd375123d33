// Backup files as a restore reads them: the input is a file of object records, each record read back,
// checked and turned into its put, and selected as a restore of one application would; the tail of the input
// also stands for a restore file list read from the store, claimed from as a host would.
#include <cstring>
#include <vector>

#include "common/seri.h"
#include "common/sys_file.h"
#include "fuzz_util.h"
#include "pmi/br_file.h"

namespace {

void touch(const void* p, uint32_t len) {
    if (len == 0)
        return;
    volatile uint8_t sink = static_cast<const uint8_t*>(p)[0] ^ static_cast<const uint8_t*>(p)[len - 1];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    constexpr uint32_t kRa = 0xD1234567u;
    vesk_fuzz::MemFile f(data, size);
    if (!f.ok())
        return 0;
    SYSFILE_STATE fs;
    if (!Sysfile_init_state(&fs, f.path(), TRUE) ||
        !Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr))
        return 0;
    void* buf = nullptr;
    size_t len = 0;
    BR_QUERY_SPEC q{};
    q.num_index_specs = 1;
    q.index_spec[0].flags = 1;
    for (int i = 0; i < 64; ++i) {
        int rc = Seri_deserialize_obj_from_file(&fs, &buf, &len);
        if (rc != 1 || buf == nullptr)
            break;
        const SERI_OBJ* o = static_cast<const SERI_OBJ*>(buf);
        (void)Br_restore_select(o, 7, &q, kRa);
        (void)Br_restore_select(o, BR_ALL_APP_IDS, nullptr, kRa);
        Br_put put;
        if (Br_record_to_put(o, kRa, &put)) {
            touch(put.pdata, put.data_len);
            touch(put.pkeystring, put.keystring_len);
            touch(put.pprop_spec, put.prop_spec_len);
            touch(put.pparents, put.parents_len);
        }
    }
    if (buf != nullptr)
        Sys_free(buf);
    Sysfile_close(&fs);

    std::vector<uint8_t> list(data, data + size);
    uint32_t claimed = 0;
    bool has_prev = false;
    for (int i = 0; i < 8; ++i) {
        int rc = Br_claim_next(list, 0x0A000005u, has_prev, claimed, &claimed);
        if (rc != 1)
            break;
        BR_RESTORE_FILE_ENTRY e;
        std::memcpy(&e, list.data() + size_t(claimed) * sizeof e, sizeof e);
        (void)Br_entry_file_name(e);
        has_prev = true;
    }
    std::string name(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
    (void)Br_restore_get_host_addr_h_from_file_name(name);
    return 0;
}
