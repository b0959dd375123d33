// Object record files as restore reads them: the input is a file of records, read record by record with
// one reused buffer until the end, an error or a skipped record.
#include "common/seri.h"
#include "common/sys_file.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    vesk_fuzz::MemFile f(data, size);
    if (!f.ok())
        return 0;
    SYSFILE_STATE fs;
    if (!Sysfile_init_state(&fs, f.path(), TRUE) ||
        !Sysfile_open(&fs, SYSFILE_READ, SYSFILE_MUST_EXIST, nullptr))
        return 0;
    void* buf = nullptr;
    size_t len = 0;
    for (int i = 0; i < 64; ++i) {
        int rc = Seri_deserialize_obj_from_file(&fs, &buf, &len);
        if (rc != 1 || buf == nullptr)
            break;
        // Touch every part the reader points at, so that a pointer past its buffer shows.
        const SERI_OBJ* o = static_cast<const SERI_OBJ*>(buf);
        volatile uint8_t sink = 0;
        const void* parts[3] = {o->portp_keystring.p, o->portp_prop_spec.p, o->portp_data.p};
        const ULONG lens[3] = {o->keystring_len, o->prop_spec_len, o->data_len};
        for (int p = 0; p < 3; ++p)
            if (lens[p] != 0)
                sink = sink ^ static_cast<const uint8_t*>(parts[p])[0] ^
                       static_cast<const uint8_t*>(parts[p])[lens[p] - 1];
        (void)sink;
    }
    if (buf != nullptr)
        Sys_free(buf);
    Sysfile_close(&fs);
    return 0;
}
