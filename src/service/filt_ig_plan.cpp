// filt_ig_plan: the pure half of invocation grids. Checks the IG list object's bytes and builds each
// worker program's command line from a grid object. Both objects are written through the client library,
// so every value taken from them is checked here: a list of an impossible length is refused rather than
// trusted, and nothing of a grid object may add an option or a path to a worker's command line. Programs
// are named by absolute path in the installation directory (or under JAVA_HOME), never relative to the
// daemon's working directory.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "service/filt_ig.h"

namespace {
constexpr size_t kKeyLen = sizeof(VESK_OBJKEY);
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxJavaTokens = 23; // the vector's eight fixed entries and its end take the rest of 32
constexpr size_t kMaxNodeTokens = 28;
constexpr uint32_t kMaxJavaWorkers = 32;
constexpr uint32_t kFlagJavaPerCpu = 0x1;
constexpr uint32_t kFlagJavaLib = 0x2;
constexpr const char* kJavaClass = "com.orvellanworks.vesk.client.pmi.InvocationWorker";

struct SizeOption {
    uint32_t type;
    const char* prefix;
    bool unit; // a k, m or g may follow the digits
};

// The worker runtime options a grid object may carry: sizes only. Everything else a runtime takes on its
// command line can name a file, load code or run a command, so it is refused.
constexpr SizeOption kSizeOptions[] = {
    {MGTI_IG_TYPE_JAVA, "-Xmx", true},           {MGTI_IG_TYPE_JAVA, "-Xms", true},
    {MGTI_IG_TYPE_JAVA, "-Xss", true},           {MGTI_IG_TYPE_NODE, "--max-old-space-size=", false},
    {MGTI_IG_TYPE_NODE, "--stack-size=", false},
};

bool size_value_ok(const char* p, bool unit) {
    size_t digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        ++p;
        ++digits;
    }
    if (digits == 0 || digits > 12)
        return false;
    if (unit && *p != '\0' && std::strchr("kKmMgG", *p) != nullptr)
        ++p;
    return *p == '\0';
}

std::string bounded(const char* field, size_t cap) {
    return std::string(field, strnlen(field, cap));
}

std::vector<std::string> split_tokens(const MGTI_IGOBJ* obj) {
    std::vector<std::string> out;
    if (obj == nullptr)
        return out;
    const std::string text = bounded(obj->worker_args, sizeof obj->worker_args);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n')
            ++j;
        if (j > i)
            out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string fmt_id(const char* f, uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

bool fail(std::string* why, const std::string& text) {
    if (why != nullptr)
        *why = text;
    return false;
}

// The grid object's worker arguments, checked, at most max of them. false with the reason.
bool checked_tokens(uint32_t type, const MGTI_IGOBJ* obj, size_t max, std::vector<std::string>* out,
                    std::string* why) {
    for (const std::string& t : split_tokens(obj)) {
        if (!Filt_ig_token_ok(type, t))
            return fail(why, "worker argument '" + t + "' is not allowed");
        if (out->size() < max)
            out->push_back(t);
    }
    return true;
}

std::string install_home(const std::string& dir) {
    std::string h = dir;
    while (h.size() > 1 && h.back() == '/')
        h.pop_back();
    return h;
}

bool java_launches(uint32_t grid_id, const MGTI_IGOBJ* obj, const Filt_ig_host& host,
                   std::vector<Filt_ig_launch>* out, std::string* why) {
    if (host.java_home.empty())
        return fail(why, "Missing environment variable JAVA_HOME");
    const std::string program = install_home(host.java_home) + "/bin/java";
    if (host.java_home[0] != '/' || program.size() > kMaxPath)
        return fail(why, "Unable to setup Java path");
    if (host.install_dir.find(':') != std::string::npos)
        return fail(why, "the installation directory cannot be part of a Java class path");
    std::vector<std::string> tokens;
    if (!checked_tokens(MGTI_IG_TYPE_JAVA, obj, kMaxJavaTokens, &tokens, why))
        return false;
    const std::string api = host.install_dir + "java_api/";
    std::string cp = api + "*:" + api + ".:" + api + "lib/*";
    const std::string jar = obj != nullptr ? bounded(obj->jar_dir, sizeof obj->jar_dir) : std::string();
    if (!jar.empty()) {
        if (!Filt_ig_name_ok(jar))
            return fail(why, "JAR directory '" + jar + "' is not a plain name");
        cp += ":" + api + ((obj->flags & kFlagJavaLib) ? "lib/" : "kdmlib/") + jar + "/*";
    }
    if (cp.size() > kMaxPath)
        return fail(why, "Unable to setup Java class path");
    uint32_t count = 1;
    if (obj != nullptr && (obj->flags & kFlagJavaPerCpu))
        count = host.ncpus == 0 ? 1 : (host.ncpus > kMaxJavaWorkers ? kMaxJavaWorkers : host.ncpus);
    for (uint32_t i = 0; i < count; ++i) {
        Filt_ig_launch l{program, {"java"}};
        l.argv.insert(l.argv.end(), tokens.begin(), tokens.end());
        for (const std::string& a :
             {std::string("-cp"), cp, "-DVESK_HOME=" + install_home(host.install_dir),
              std::string(kJavaClass), fmt_id("%d", grid_id), fmt_id("%d", count), fmt_id("%d", i)})
            l.argv.push_back(a);
        out->push_back(std::move(l));
    }
    return true;
}

bool node_launch(uint32_t grid_id, const MGTI_IGOBJ* obj, const Filt_ig_host& host,
                 std::vector<Filt_ig_launch>* out, std::string* why) {
    std::vector<std::string> tokens;
    if (!checked_tokens(MGTI_IG_TYPE_NODE, obj, kMaxNodeTokens, &tokens, why))
        return false;
    Filt_ig_launch l{host.install_dir + "node", {"node"}};
    l.argv.insert(l.argv.end(), tokens.begin(), tokens.end());
    l.argv.push_back(host.install_dir + "node_modules/dtwin-model-ig-runner/index.js");
    l.argv.push_back(fmt_id("%d", grid_id));
    out->push_back(std::move(l));
    return true;
}

} // namespace

VESK_OBJKEY Filt_iglist_key() {
    VESK_OBJKEY k{};
    k.app_id = FILT_IGLIST_APP;
    k.obj_id.u32_comp[0] = FILT_IGLIST_MARK;
    return k;
}

bool Filt_is_grid_key(const VESK_OBJKEY& k) {
    return k.app_id == MGTI_APPID_SYSTEM_INVGRID && k.obj_id.u32_comp[2] == FILT_IGOBJ_MARK;
}

bool Filt_ig_key_equal(const VESK_OBJKEY& a, const VESK_OBJKEY& b) {
    return Filt_keylist_key_equal(a, b);
}

Filt_iglist_check Filt_iglist_parse(const void* data, size_t len, std::vector<VESK_OBJKEY>* keys) {
    return Filt_keylist_parse(data, len, FILT_IGHDR_CODE, UINT32_MAX, keys);
}

std::vector<uint8_t> Filt_iglist_build(const std::vector<VESK_OBJKEY>& keys) {
    return Filt_keylist_build(FILT_IGHDR_CODE, keys);
}

bool Filt_ig_token_ok(uint32_t type, const std::string& token) {
    for (const SizeOption& o : kSizeOptions) {
        const size_t n = std::strlen(o.prefix);
        if (o.type == type && token.compare(0, n, o.prefix) == 0)
            return size_value_ok(token.c_str() + n, o.unit);
    }
    return false;
}

bool Filt_ig_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 127 || name[0] == '-' || name[0] == '.')
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return name.find("..") == std::string::npos;
}

std::vector<Filt_ig_launch> Filt_ig_launches(uint32_t type, uint32_t grid_id, const MGTI_IGOBJ* obj,
                                             const Filt_ig_host& host, std::string* why) {
    std::vector<Filt_ig_launch> out;
    const bool have_dir = !host.install_dir.empty() && host.install_dir[0] == '/' &&
                          host.install_dir.back() == '/' && host.install_dir.size() < kMaxPath / 2;
    bool ok = false;
    switch (type) {
    case MGTI_IG_TYPE_DOTNET:
        ok = have_dir ? (out.push_back({host.install_dir + "vesk_ig_wkr.exe", {" " + fmt_id("%d", grid_id)}}),
                         true)
                      : fail(why, "Missing path for .NET executable");
        break;
    case MGTI_IG_TYPE_JAVA:
        ok = have_dir ? java_launches(grid_id, obj, host, &out, why) : fail(why, "Missing installation path");
        break;
    case MGTI_IG_TYPE_C:
        ok = have_dir ? (out.push_back({host.install_dir + "vesk_c_ig_wkr", {fmt_id("%d", grid_id)}}), true)
                      : fail(why, "Missing path for C executable");
        break;
    case MGTI_IG_TYPE_NODE:
        ok = have_dir ? node_launch(grid_id, obj, host, &out, why)
                      : fail(why, "Missing path for node.js initial js file");
        break;
    case MGTI_IG_TYPE_BOOTSTRAP:
        if (have_dir) {
            const std::string prog = host.install_dir + "Pellicote/Pellistarter";
            out.push_back({prog, {prog, fmt_id("%u", grid_id), fmt_id("%u", host.svr_port)}});
            ok = true;
        } else {
            ok = fail(why, "Missing path for IG bootstrapper executable");
        }
        break;
    default:
        ok = fail(why, "unsupported invocation grid type (" + std::to_string(type) + ")");
        break;
    }
    if (!ok)
        out.clear();
    return out;
}

bool Filt_ig_dt_model(const char* name, size_t len, std::string* model) {
    if (name == nullptr)
        return false;
    const std::string n(name, strnlen(name, len));
    if (n.size() < 2 || n.compare(0, 2, "__") != 0)
        return false;
    // Tokens after the leading "__", split at "_" with empty tokens skipped.
    std::vector<std::string> tokens;
    size_t i = 2;
    while (i < n.size() && tokens.size() < 2) {
        const size_t j = n.find('_', i);
        const std::string t = n.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!t.empty())
            tokens.push_back(t);
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    if (tokens.size() < 2 || tokens[1].compare(0, 2, "IG") != 0)
        return false;
    *model = tokens[0];
    return true;
}
