// vesk invocation-grid commands: show_ig lists the grids of the store, stop_ig stops one or all of them (by
// removing their grid objects: every host then stops the grid's workers), start_ig starts a Node.js grid of
// a digital-twin model and post_dt posts a message to a twin instance. A failure ends with exit status
// 255; the outcome of a start or a post is printed and ends normally.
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
        std::fprintf(stderr, "%s\n", "Error: An invalid argument for this command was entered.");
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
            std::fprintf(stderr, "Error stopping invocation grid (%u)\n", unsigned(rc));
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

// Whether the store has grids and none of them is the model's grid "__<model>_IG".
bool has_model_grid(const Grids& g, const std::string& model) {
    char want[CLIMGT_IG_NAME_LEN + 1] = {};
    std::snprintf(want, sizeof want, "__%s_IG", model.c_str());
    for (uint32_t i = 0; i < g.count(); ++i)
        if (std::strncmp(g.names + size_t(i) * CLIMGT_IG_NAME_LEN, want, CLIMGT_IG_NAME_LEN) == 0)
            return true;
    return false;
}

// The error text of a failed start or post for the codes both commands answer alike, else the command's own
// text with the code.
void print_grid_error(int rc, const char* fallback) {
    static constexpr struct {
        int rc;
        const char* text;
    } kShared[] = {
        {CLIMGT_ERR_NO_MEMORY, "Error: insufficient memory"},
        {CLIMGT_ERR_REMOTE_UNREACHABLE, "Error: cannot access the Orvellan service"},
        {CLIMGT_ERR_BAD_ARGS, "Error: An invalid argument for this command was entered."},
    };
    for (const auto& e : kShared)
        if (e.rc == rc) {
            std::fprintf(stderr, "%s\n", e.text);
            return;
        }
    std::fprintf(stderr, "%s (%d)\n", fallback, rc);
}

// start_ig node <model> <resource file> [<worker parameters>]
int start_ig(const Cli_cmdline& cl) {
    const std::string& model = cl.args[1];
    const std::string& file = cl.args[2];
    const std::string params = cl.args.size() > 3 ? cl.args[3] : std::string();
    {
        Grids g;
        if (g.read() != 1) {
            std::fprintf(stderr, "%s\n", "Error: cannot access the Orvellan service");
            return CLI_EXIT_FAIL;
        }
        if (g.keys != nullptr && has_model_grid(g, model)) {
            std::fprintf(stderr, "%s\n", "Error: invocation-grid already exists");
            return CLI_EXIT_FAIL;
        }
    }
    uint32_t grid_id = 0;
    const int rc = Climgt_start_node_ig(model.c_str(), file.c_str(), params.c_str(), &grid_id);
    switch (rc) {
    case 1:
        std::printf("Invocation grid started with id = %d\n", int(grid_id));
        break;
    case CLIMGT_ERR_NOT_FOUND:
        std::fprintf(stderr, "%s: %s\n", "Error: specified file not found", file.c_str());
        break;
    case CLIMGT_ERR_BAD_MODEL_FILE:
        std::fprintf(stderr, "%s; user supplied %s\n",
                     "Error: unsupported file type or read error; file must be .js or .zip", file.c_str());
        break;
    case CLIMGT_ERR_IG_EXISTS:
        std::fprintf(stderr, "%s\n", "Error: invocation-grid already exists");
        break;
    default:
        print_grid_error(rc, "Error: cannot create the invocation-grid");
        break;
    }
    return CLI_EXIT_OK;
}

// post_dt <model> <instance id> <message>
int post_dt(const Cli_cmdline& cl) {
    const std::string& model = cl.args[0];
    const std::string& id = cl.args[1];
    const std::string& msg = cl.args[2];
    {
        Grids g;
        if (g.read() != 1) {
            std::fprintf(stderr, "%s\n", "Error: cannot access the Orvellan service");
            return CLI_EXIT_FAIL;
        }
        if (g.keys != nullptr && !has_model_grid(g, model)) {
            std::fprintf(stderr, "%s\n", "Error: target invocation-grid does not exist");
            return CLI_EXIT_FAIL;
        }
    }
    // The message with its terminating zero, counted over at most 4096 characters.
    const uint32_t len = uint32_t(strnlen(msg.c_str(), 4096) + 1);
    const int rc = Climgt_post_DT_msg(model.c_str(), id.c_str(), msg.c_str(), len);
    switch (rc) {
    case 1:
        std::printf("%s\n", "Message sent to digital twin.");
        break;
    case CLIMGT_ERR_DT_NOT_DELIVERED:
        std::fprintf(stderr, "%s\n", "Error: receiving digital twin has error on message delivery");
        break;
    default:
        print_grid_error(rc, "Error: cannot post the message");
        break;
    }
    return CLI_EXIT_OK;
}

} // namespace

int Cli_grid(const Cli_cmdline& cl) {
    switch (cl.code) {
    case CLI_SHOW_IG:
        return show_ig();
    case CLI_STOP_IG:
        return stop_ig(cl);
    case CLI_START_IG:
        return start_ig(cl);
    case CLI_POST_DT:
        return post_dt(cl);
    default:
        return CLI_EXIT_FAIL;
    }
}
