// vesk_svr_args: the daemon's command line as a table of option words (see vesk_svr.h), and the layout
// diagnostic of the records the daemon exchanges with other processes.
#include <cstdio>
#include <cstring>

#include "client/storlib_proto.h"
#include "common/mgt_params.h"
#include "server/mgt_svr.h"
#include "server/vesk_svr.h"
#include "store/stor_hdr.h"
#include "vesk/vesklib.h"

namespace {

struct Option {
    const char* word;
    Vesk_svr_mode mode;
    bool use_cur_dir;
    bool takes_n; // a second argument -n turns networking off
};

const Option kOptions[] = {
    {"-p", Vesk_svr_mode::install_params, false, false},
    {"-i", Vesk_svr_mode::install_service, false, false},
    {"-r", Vesk_svr_mode::remove_service, false, false},
    {"-u", Vesk_svr_mode::debug, false, true},
    {"-v", Vesk_svr_mode::debug, true, true},
    {"-d", Vesk_svr_mode::daemon, false, false},
    {"-e", Vesk_svr_mode::daemon, true, false},
    {"-b", Vesk_svr_mode::restart, false, false},
    {"-h", Vesk_svr_mode::usage, false, false},
    {"/?", Vesk_svr_mode::usage, false, false},
};

} // namespace

VESK_SVR_ARGS Vesk_svr_parse_args(int argc, const char* const* argv) {
    VESK_SVR_ARGS a{Vesk_svr_mode::service, nullptr, false, false, nullptr};
    if (argc < 2 || argv[1] == nullptr)
        return a;
    a.arg = argv[1];
    a.mode = Vesk_svr_mode::unknown;
    for (const Option& o : kOptions) {
        if (std::strcmp(argv[1], o.word) != 0)
            continue;
        a.mode = o.mode;
        a.use_cur_dir = o.use_cur_dir;
        a.networking_off = o.takes_n && argc >= 3 && std::strcmp(argv[2], "-n") == 0;
        if (o.mode == Vesk_svr_mode::install_params && argc == 3)
            a.path = argv[2];
        break;
    }
    return a;
}

int Vesk_svr_check_layouts(const VESK_SVR_LAYOUT* checks, unsigned n) {
    int r = 0;
    for (unsigned i = 0; i < n; i++) {
        const VESK_SVR_LAYOUT& c = checks[i];
        if (c.actual == c.expected)
            continue;
        if (c.field == nullptr)
            std::fprintf(stderr, "Error: size of type %s is %llu bytes but expected %llu bytes.\n", c.type,
                         c.actual, c.expected);
        else
            std::fprintf(stderr, "Error: alignment of %s.%s is %llu but expected %llu.\n", c.type, c.field,
                         c.actual, c.expected);
        r = -1;
    }
    return r;
}

int Vesk_svr_alignment_check() {
    // The records of this build that other processes read; those of modules not built yet join the table
    // with their modules.
    static const VESK_SVR_LAYOUT kChecks[] = {
        {"MGTI_HOST_INFO", nullptr, sizeof(MGTI_HOST_INFO), 2344},
        {"MGTI_CLI_INFO", nullptr, sizeof(MGTI_CLI_INFO), 30616},
        {"VESK_INDEX_HDR", nullptr, sizeof(VESK_INDEX_HDR), 104},
        {"STOR_OBJHDR", nullptr, sizeof(STOR_OBJHDR), 552},
        {"SVRMGT_HSTAT", nullptr, sizeof(SVRMGT_HSTAT), 3080},
        {"CLMSG_HDR", "reserved4", offsetof(CLMSG_HDR, reserved4), 198},
    };
    return Vesk_svr_check_layouts(kChecks, sizeof kChecks / sizeof kChecks[0]);
}
