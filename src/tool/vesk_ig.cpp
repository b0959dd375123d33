// vesk invocation-grid commands: show_ig lists the grids of the store, stop_ig stops one or all of them (by
// removing their grid objects: every host then stops the grid's workers). A failure ends with exit status
// 255.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/vesk_cli.h"
#include "vesk/vesklib.h"

namespace {

// The two lists of Climgt_get_igs, freed when they go.
struct Grids {
    VESK_KEY_LIST* keys = nullptr;
    char* names = nullptr;
    ~Grids() {
        std::free(keys);
        std::free(names);
    }
    int read() { return Climgt_get_igs(&keys, &names); }
    // The grids that have names (at most the first 1024 of the list).
    uint32_t count() const {
        if (keys == nullptr)
            return 0;
        return keys->count < CLIMGT_MAX_IG_NAMES ? keys->count : CLIMGT_MAX_IG_NAMES;
    }
    std::string name(uint32_t i) const {
        const char* p = names + size_t(i) * CLIMGT_IG_NAME_LEN;
        return std::string(p, strnlen(p, CLIMGT_IG_NAME_LEN));
    }
    uint32_t id(uint32_t i) const { return keys->keys[i].obj_id.u32_comp[0]; }
};

int show_ig() {
    Grids g;
    if (g.read() != 1) {
        std::fprintf(stderr, "Error: Cannot access store to list invocation grids\n");
        return CLI_EXIT_FAIL;
    }
    if (g.keys == nullptr) {
        std::printf("%s\n", "No invocation grids found");
        return CLI_EXIT_OK;
    }
    std::printf("%d invocation grids found:\n", int(g.keys->count));
    for (uint32_t i = 0; i < g.count(); ++i)
        std::printf("\tInvocation grid ID: %12u -- Name: %s\n", g.id(i), g.name(i).c_str());
    return CLI_EXIT_OK;
}

int stop_ig(const Cli_cmdline& cl) {
    if (!cl.item_id_set) {
        std::printf("%s\n", "Error: An invalid argument for this command was entered.");
        return CLI_EXIT_FAIL;
    }
    const bool all = cl.item_id == 0;
    if (all)
        std::printf("%s\n", "Stop all invocation grids.");
    else
        std::printf("Stop inovation grid %u\n", cl.item_id);
    Grids g;
    if (g.read() != 1) {
        std::fprintf(stderr, "Error: Cannot access store to identify invocation grids\n");
        return CLI_EXIT_FAIL;
    }
    if (g.keys == nullptr) {
        std::printf("%s\n", "No invocation grids found");
        return CLI_EXIT_OK;
    }
    bool found = false;
    int status = CLI_EXIT_OK;
    for (uint32_t i = 0; i < g.count(); ++i) {
        if (!all && g.id(i) != cl.item_id)
            continue;
        found = true;
        const int rc = Climgt_remove_key(g.keys->keys[i]);
        if (rc != 1) {
            std::fprintf(stderr, "Error stopping invocation grid (%d)\n", rc);
            status = CLI_EXIT_FAIL;
        }
        std::printf("\tStopped invocation grid ID: %12u -- Name: %s\n", g.id(i), g.name(i).c_str());
        if (!all)
            break;
    }
    if (!all && !found)
        std::fprintf(stderr, "Invocation grid %u not found\n", cl.item_id);
    return status;
}

} // namespace

int Cli_grid(const Cli_cmdline& cl) {
    switch (cl.code) {
    case CLI_SHOW_IG:
        return show_ig();
    case CLI_STOP_IG:
        return stop_ig(cl);
    default:
        return CLI_EXIT_FAIL;
    }
}
