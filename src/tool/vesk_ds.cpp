// vesk commands about what lives in the store: the namespaces with their object counts (show_ns,
// show_ns_ext), the remote clients connected to a server (show_clients), and the cached data sets
// (show_ds, remove_ds). A failure ends with exit status 255.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"
#include "vesk/vesklib.h"

namespace {

constexpr uint32_t kMaxUserApp = 0x0FFFFFFFu;
constexpr uint32_t kGlobalApp = 0xFFFFFFFFu;
constexpr const char kNamedMapPrefix[] = "__VESK_NAMEDMAP_";
constexpr size_t kNamedMapPrefixLen = sizeof kNamedMapPrefix - 1;
const char* const kInvalidArgument = "Error: An invalid argument for this command was entered.";

std::string name_of(const VESK_APPNAME_ENTRY_EXT& e) {
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

void print_ns(const VESK_APPNAME_ENTRY_EXT& e, bool ext) {
    std::string name = name_of(e);
    if (e.app_id == 0) {
        name = "(default)";
    } else if (e.app_id == kGlobalApp) {
        if (!ext)
            return;
        name = "(global)";
    } else if (e.app_id > kMaxUserApp) {
        if (!ext)
            return;
        if (name.compare(0, kNamedMapPrefixLen, kNamedMapPrefix) == 0) {
            std::printf("%12d  %s                                                            '%s'\n",
                        int(e.app_id), "n_map", name.c_str() + kNamedMapPrefixLen);
            return;
        }
    }
    std::printf("%12u  %s  %12u  %12u  %12u  %14llu  '%s'\n", e.app_id, "cache", e.count, e.max_len,
                e.min_len, (unsigned long long)e.total_bytes, name.c_str());
}

int show_ns(bool ext) {
    uint32_t n = 0;
    int rc = Climgt_read_appname_list_ext(&n);
    if (rc != 1 && rc != 2) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    if (rc == 2)
        std::printf("%s\n", "(No statistics are available with this server version.)");
    if (n == 0) {
        std::printf("%s\n", "No namespaces have been registered yet.");
        return CLI_EXIT_OK;
    }
    std::unique_ptr<VESK_APPNAME_ENTRY_EXT[]> list(new (std::nothrow) VESK_APPNAME_ENTRY_EXT[n]);
    if (!list) {
        Cli_print_error(CLIMGT_ERR_NO_MEMORY, 0);
        return CLI_EXIT_FAIL;
    }
    rc = Climgt_get_appname_data_ext(list.get(), n);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    bool any_user = false;
    for (uint32_t i = 0; i < n; ++i)
        any_user = any_user || list[i].app_id <= kMaxUserApp;
    if (!ext && !any_user) {
        std::printf("%s\n", "No namespaces have been registered yet.");
        return CLI_EXIT_OK;
    }
    std::printf(
        "%s\n",
        "Namespace Id  Type      # Obj       Max. size     Min. size     Total Bytes    Namespace Name");
    std::printf(
        "%s\n",
        "------------  -----  ------------  ------------  ------------  --------------  --------------");
    for (uint32_t i = 0; i < n; ++i)
        print_ns(list[i], ext);
    return CLI_EXIT_OK;
}

int show_clients() {
    CLIMGT_HANDLE h = CLIMGT_NULL_HANDLE;
    int rc = Cli_open_first_active(&h);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    if (h == CLIMGT_NULL_HANDLE) {
        std::printf("%s\n", "No active hosts were detected.");
        return CLI_EXIT_OK;
    }
    struct Close {
        CLIMGT_HANDLE h;
        ~Close() { Climgt_close(h); }
    } closer{h};
    uint32_t len = 0;
    rc = Climgt_get_remcli_list_hdl(h, &len);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    if (len == 0) {
        std::printf("%s %d\n", "# remote clients:     ", 0);
        return CLI_EXIT_OK;
    }
    // A list that is no whole number of entries is the server's fault: it is read past and reported.
    std::vector<unsigned char> buf;
    try {
        buf.resize(len);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s\n", "Error: Local client does not have enough memory.");
        Climgt_flush_read_data_hdl(h);
        return CLI_EXIT_FAIL;
    }
    rc = Climgt_get_read_data_hdl(h, buf.data(), len);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        Climgt_flush_read_data_hdl(h);
        return CLI_EXIT_FAIL;
    }
    if (len % MGTI_REMCLI_ENTRY_SIZE != 0) {
        std::fprintf(stderr, "%s\n", "Error: The server's list of remote clients is malformed.");
        return CLI_EXIT_FAIL;
    }
    const uint32_t n = len / MGTI_REMCLI_ENTRY_SIZE;
    std::printf("%s %d\n", "# remote clients:     ", int(n));
    std::printf("\n%s\n\n", "List of Currently Connected Remote Clients:");
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t ip = 0, conns = 0;
        std::memcpy(&ip, buf.data() + i * MGTI_REMCLI_ENTRY_SIZE, 4);
        std::memcpy(&conns, buf.data() + i * MGTI_REMCLI_ENTRY_SIZE + 4, 4);
        std::printf("%s %s (%d %s)\n", "IP:", Sys_ipstr(ip), int(conns), "connections");
    }
    return CLI_EXIT_OK;
}

// The data-set list of Climgt_get_hdsk, freed when it goes.
struct Datasets {
    VESK_KEY_LIST* list = nullptr;
    ~Datasets() { std::free(list); }
    uint32_t count() const { return list == nullptr ? 0 : list->count; }
    static uint32_t id_of(const VESK_OBJKEY& k) { return k.obj_id.u32_comp[3]; }
};

int show_ds() {
    Datasets d;
    if (Climgt_get_hdsk(&d.list) != 1) {
        std::fprintf(stderr, "Error: Cannot access store to list data sets\n");
        return CLI_EXIT_FAIL;
    }
    std::printf("%d HDFS cached data sets found\n", int(d.count()));
    for (uint32_t i = 0; i < d.count(); ++i) {
        const VESK_OBJKEY& k = d.list->keys[i];
        char* name = nullptr;
        if (Climgt_get_keystring(&name, k) == 1 && name != nullptr) {
            std::printf("\tDataset ID: %12u -- Name: %s\n\n", Datasets::id_of(k), name);
            std::free(name);
        } else {
            std::printf("\tDataset ID: %8u -- Name: (NOT FOUND)\n", Datasets::id_of(k));
        }
    }
    return CLI_EXIT_OK;
}

// Removes one data set: its key and the same key with the third object-id word 1.
void remove_one(VESK_OBJKEY k) {
    const uint32_t id = Datasets::id_of(k);
    std::printf("Removing dataset ID: %u\n", id);
    int rc = Climgt_remove_key(k);
    if (rc != 1)
        std::fprintf(stderr, "Error removing dataset (%u)\n", unsigned(rc));
    k.obj_id.u32_comp[2] = 1;
    rc = Climgt_remove_key(k);
    if (rc == 1)
        std::printf("Removed dataset ID: %12u\n", id);
    else
        std::fprintf(stderr, "Error removing dataset (%u)\n", unsigned(rc));
}

int remove_ds(const Cli_cmdline& cl) {
    if (!cl.item_id_set) {
        std::fprintf(stderr, "%s\n", kInvalidArgument);
        return CLI_EXIT_FAIL;
    }
    const bool all = cl.item_id == 0;
    if (all)
        std::printf("%s\n", "Remove all datasets.");
    else
        std::printf("Remove dataset %u\n", cl.item_id);
    Datasets d;
    if (Climgt_get_hdsk(&d.list) != 1) {
        std::fprintf(stderr, "Error: Cannot access store to list data sets\n");
        return CLI_EXIT_FAIL;
    }
    bool found = false;
    for (uint32_t i = 0; i < d.count() && !(found && !all); ++i) {
        if (!all && Datasets::id_of(d.list->keys[i]) != cl.item_id)
            continue;
        found = true;
        remove_one(d.list->keys[i]);
    }
    if (!all && !found)
        std::fprintf(stderr, "Dataset %u not found\n", cl.item_id);
    return CLI_EXIT_OK;
}

} // namespace

int Cli_ns_ds(const Cli_cmdline& cl) {
    switch (cl.code) {
    case CLI_SHOW_NS:
        return show_ns(cl.extended);
    case CLI_SHOW_CLIENTS:
        return show_clients();
    case CLI_SHOW_DS:
        return show_ds();
    case CLI_REMOVE_DS:
        return remove_ds(cl);
    default:
        return CLI_EXIT_FAIL;
    }
}
