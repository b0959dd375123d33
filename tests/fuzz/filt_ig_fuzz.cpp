// Invocation-grid objects as the daemon reads them: the IG list object's bytes (byte 0 even) and a grid
// object of any type turned into worker command lines (byte 0 odd: byte 1 the grid type, then the object).
// A list taken as valid must hold exactly keys that fit its length; a command line must run a program of the
// installation directory or JAVA_HOME and carry nothing of the object but size settings and a plain JAR
// directory name.
#include "fuzz_util.h"
#include "service/filt_ig.h"

#include <cstring>

namespace {

bool starts_with(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

void check_list(const uint8_t* data, size_t size) {
    std::vector<VESK_OBJKEY> keys;
    if (Filt_iglist_parse(data, size, &keys) != Filt_iglist_check::ok) {
        if (!keys.empty())
            __builtin_trap();
        return;
    }
    if (size < 48 || (size - 8) % 40 != 0 || keys.size() > (size - 8) / 40)
        __builtin_trap();
    for (const VESK_OBJKEY& k : keys)
        if (VESK_OBJKEY_IS_NULL(k))
            __builtin_trap();
    const std::vector<uint8_t> again = Filt_iglist_build(keys);
    if (std::memcmp(again.data(), data, again.size()) != 0)
        __builtin_trap();
}

void check_launches(uint32_t type, const uint8_t* data, size_t size) {
    MGTI_IGOBJ obj;
    std::memset(&obj, 0, sizeof obj);
    std::memcpy(&obj, data, size < sizeof obj ? size : sizeof obj);
    Filt_ig_host host;
    host.install_dir = "/opt/vesk/";
    host.java_home = "/opt/jdk";
    host.ncpus = 64;
    std::string why;
    const std::vector<Filt_ig_launch> l = Filt_ig_launches(type, obj.ig_id, &obj, host, &why);
    if (l.empty() == why.empty() || l.size() > 32)
        __builtin_trap();
    for (const Filt_ig_launch& x : l) {
        if (!starts_with(x.program, host.install_dir) && !starts_with(x.program, host.java_home + "/bin/"))
            __builtin_trap();
        if (x.argv.empty() || x.argv.size() > 31 || x.program.find("..") != std::string::npos)
            __builtin_trap();
        for (size_t i = 1; i < x.argv.size(); ++i) {
            const std::string& a = x.argv[i];
            // An option is one the daemon writes itself or a size setting; no entry leaves the installation.
            if (a[0] == '-' && a != "-cp" && !starts_with(a, "-DVESK_HOME=/opt/vesk") &&
                !Filt_ig_token_ok(type, a) && a.find_first_not_of("-0123456789") != std::string::npos)
                __builtin_trap();
            if (a.find("..") != std::string::npos)
                __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < 2)
        return 0;
    if ((data[0] & 1) == 0)
        check_list(data + 1, size - 1);
    else
        check_launches(data[1] % 7, data + 2, size - 2);
    return 0;
}
