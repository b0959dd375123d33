// vesk start-up: check the command line, print the banner, start the management library (which connects to
// the local daemon, or to the configured gateways on a remote-client installation), check remote-client
// access, run the one command and end with its exit status.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

using Handler = int (*)(const Cli_cmdline&);

struct Dispatch {
    int code;
    Handler run;
};

// The commands of this build. The others parse as their command words say and report that they are not
// available.
const Dispatch kDispatch[] = {
    {CLI_QUERY, Cli_query},
    {CLI_SHOW, Cli_show},
    {CLI_DB, Cli_db},
    {CLI_SET, Cli_set},
    {CLI_CONNECT, Cli_host_command},
    {CLI_DISCONNECT, Cli_host_command},
    {CLI_CREATE_GROUP, Cli_host_command},
    {CLI_ADD_HOST, Cli_add_remove_host},
    {CLI_REMOVE_HOST, Cli_add_remove_host},
    {CLI_JOIN, Cli_host_command},
    {CLI_JOIN_WAIT, Cli_join_leave_wait},
    {CLI_LEAVE, Cli_host_command},
    {CLI_LEAVE_WAIT, Cli_join_leave_wait},
    {CLI_RESTART, Cli_host_command},
    {CLI_RESTART_NOW, Cli_host_command},
    {CLI_WAIT, Cli_wait},
    {CLI_CLEAR, Cli_clear},
    {CLI_BACKUP, Cli_backup},
    {CLI_RESTORE, Cli_restore},
    {CLI_CANCEL_BR, Cli_cancel_br},
    {CLI_TEST, Cli_test},
    {CLI_LOG_STATS, Cli_host_command},
    {CLI_SHOW_REGION_MAP, Cli_show_region_map},
    {CLI_SHOW_NS, Cli_ns_ds},
    {CLI_SHOW_CLIENTS, Cli_ns_ds},
    {CLI_SHOW_DS, Cli_ns_ds},
    {CLI_REMOVE_DS, Cli_ns_ds},
    {CLI_GEN_KEYPAIR, Cli_host_command},
    {CLI_FREE_MEM, Cli_host_command},
    {CLI_SET_CLI, Cli_set_cli},
    {CLI_ADD, Cli_add_remove_gwy},
    {CLI_REMOVE, Cli_add_remove_gwy},
    {CLI_POPULATE, Cli_populate},
    {CLI_ADD_PROV, Cli_add_prov},
    {CLI_REMOVE_PROV, Cli_store_acc_cmd},
    {CLI_SELECT, Cli_store_acc_cmd},
    {CLI_DESELECT, Cli_store_acc_cmd},
    {CLI_SHOW_REMCLI, Cli_show_remcli_cmd},
    {CLI_ADD_NOTIFY, Cli_add_rem_notify},
    {CLI_REM_NOTIFY, Cli_add_rem_notify},
    {CLI_START_REPL, Cli_repl_cmd},
    {CLI_SYNC_REPL, Cli_repl_cmd},
    {CLI_STOP_REPL, Cli_repl_cmd},
    {CLI_TEST_REPL, Cli_repl_cmd},
    {CLI_SET_NS_AUTH, Cli_auth},
    {CLI_CLEAR_NS_AUTH, Cli_auth},
    {CLI_SHOW_NS_AUTH, Cli_auth},
    {CLI_SET_USER_AUTH, Cli_auth},
    {CLI_CLEAR_USER_AUTH, Cli_auth},
    {CLI_SHOW_USER_AUTH, Cli_auth},
    {CLI_LOGIN_EXT, Cli_auth},
    {CLI_FORCE_RELOGIN, Cli_auth},
    {CLI_SHOW_LOGINS, Cli_auth},
    {CLI_SHOW_IG, Cli_grid},
    {CLI_STOP_IG, Cli_grid},
    {CLI_START_IG, Cli_grid},
    {CLI_POST_DT, Cli_grid},
};

Handler find_handler(int code) {
    for (const Dispatch& d : kDispatch)
        if (d.code == code)
            return d.run;
    return nullptr;
}

// The commands that configure the client installation itself: the only ones a remote-client installation
// may run while its store cannot be reached.
bool is_client_config_command(int code) {
    switch (code) {
    case CLI_SET_CLI:
    case CLI_ADD:
    case CLI_REMOVE:
    case CLI_ADD_PROV:
    case CLI_REMOVE_PROV:
    case CLI_SELECT:
    case CLI_DESELECT:
    case CLI_SHOW_REMCLI:
    case CLI_ADD_NOTIFY:
    case CLI_REM_NOTIFY:
        return true;
    default:
        return false;
    }
}

void print_library_version() {
    const uint32_t v = Climgt_get_version();
    std::printf("%s %d.%d.%d.%d\n", "Management library ver.", int(v & 0xF), int((v >> 4) & 0xF),
                int((v >> 8) & 0xFF), int(v >> 16));
    std::printf("\n");
}

// Step 10: whether remote-client access is in use, and whether the command may run.
bool check_remote_access(Cli_cmdline* cl) {
    MGTI_REMSTORE_STATS s;
    const int rc = Climgt_get_remstore_stats(MGTI_REMCLI_STORE_NAME, &s);
    cl->remote = false;
    if (rc != 1)
        return true; // a local-client installation
    switch (s.status) {
    case MGTI_REMCLI_OPEN:
        std::printf("%s\n", "(Using remote client access)");
        cl->remote = true;
        return true;
    case MGTI_REMCLI_NOT_CONFIGURED:
        std::printf("%s\n", "(Remote client access not yet configured)");
        break;
    case MGTI_REMCLI_NOT_OPEN:
        std::printf("%s\n", "(Using remote client access - store could not be reached; check configuration)");
        Cli_show_remcli();
        break;
    default:
        return true;
    }
    cl->remote = true;
    return is_client_config_command(cl->code);
}

// Steps 7 to 12: banner, connection, access check, the command, the end.
int connect_and_run(Cli_cmdline& cl, Handler run) {
    Cli_print_banner();
    std::printf("\n");
    std::printf("%s\n", "Connecting to the local Orvellan service...");
    if (Climgt_init() != 1) {
        Cli_print_error(CLIMGT_ERR_CANT_CONNECT, 0);
        return CLI_EXIT_FAIL;
    }
    print_library_version();
    int status = CLI_EXIT_FAIL;
    if (check_remote_access(&cl))
        status = run(cl);
    std::fflush(stdout);
    Climgt_request_close(1);
    Climgt_cleanup();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Sys_util_init();
    // Whole lines as they are printed, so that output and error lines keep their order in one file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("\n");
    std::vector<std::string> words(argv + 1, argv + argc);
    Cli_cmdline cl;
    switch (Cli_parse(words, &cl)) {
    case CLI_PARSE_USAGE:
        Cli_print_usage();
        return CLI_EXIT_OK;
    case CLI_PARSE_HELP:
        Cli_print_help();
        return CLI_EXIT_OK;
    case CLI_PARSE_FAIL:
        return CLI_EXIT_FAIL;
    case CLI_PARSE_RUN:
        break;
    }
    if (cl.code == CLI_SHOW_PROV)
        return Cli_show_prov(cl);
    Handler run = find_handler(cl.code);
    if (run == nullptr) {
        Cli_print_not_available();
        return CLI_EXIT_FAIL;
    }
    return connect_and_run(cl, run);
}
