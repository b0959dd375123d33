// vesk backup and restore: `backup`, `restore` (and their `_ext` forms with the full table of counts) start a
// store-wide backup or restore through the management library, follow it once a second with a row of counts
// until it completes, and report the result; `cancel_br` cancels the one that runs. The operation is this
// process's background operation: an interrupted tool (Ctrl-C, a termination signal) cancels it and waits
// for the hosts to finish their part, so that no lock of the store and no partial backup files stay behind.
#include <csignal>
#include <cstdio>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) {
    interrupted = 1;
}

const char* status_text(uint32_t s) {
    return s == 0 ? "OK" : s == 1 ? "Cancelled" : "Error";
}

void print_heading(bool ext) {
    std::printf("\n");
    if (ext) {
        std::printf("%s\n", "    File User Obj Name Obj Depy Obj User Obj Name Obj Depy Obj");
        std::printf("%s\n", "   Succ.    Succ.    Succ.    Succ.  Skipped  Skipped  Skipped    Status");
        std::printf("%s\n", "-------- -------- -------- -------- -------- -------- -------- ---------");
    } else {
        std::printf("%s\n", "     Files     Objects     Objects");
        std::printf("%s\n", "Successful  Successful     Skipped      Status");
        std::printf("%s\n", "----------  ----------  ----------  ----------");
    }
}

void print_row(bool ext, const CLIMGT_BR_STATS& s) {
    using ull = unsigned long long;
    if (ext)
        std::printf("%8llu %8llu %8llu %8llu %8llu %8llu %8llu %9s\n", ull(s.num_files_successful),
                    ull(s.num_user_objs_successful), ull(s.num_name_objs_successful),
                    ull(s.num_depy_objs_successful), ull(s.num_user_objs_skipped),
                    ull(s.num_name_objs_skipped), ull(s.num_depy_objs_skipped), status_text(s.status));
    else
        std::printf("%10llu  %10llu  %10llu  %10s\n", ull(s.num_files_successful),
                    ull(s.num_user_objs_successful), ull(s.num_user_objs_skipped), status_text(s.status));
}

// On an interruption the operation is cancelled once; the poll then goes on until the hosts are done.
void cancel_on_interrupt(bool* cancelled) {
    if (!interrupted || *cancelled)
        return;
    *cancelled = true;
    int prev = 0;
    Climgt_br_cancel(&prev);
    std::fprintf(stderr, "%s\n", "Interrupted: cancelling; waiting for the hosts to finish.");
}

// A cancelled operation completes without an error of its own, but it is no success: its status says so.
// An operation whose status is an error (a host failed its part) is no cancelled one either.
int result(bool is_backup, uint32_t errval, uint32_t status, bool interrupted_here) {
    std::printf("\n");
    if (errval != 1) {
        Cli_print_error(CLIMGT_ERR_NOT_COMPLETED, errval);
        return CLI_EXIT_FAIL;
    }
    if (interrupted_here) {
        std::fprintf(stderr, "%s\n", "The operation was interrupted and cancelled.");
        return CLI_EXIT_FAIL;
    }
    std::fprintf(status == 0 ? stdout : stderr, "%s\n", Cli_br_end_text(is_backup, status));
    return status == 0 ? CLI_EXIT_OK : CLI_EXIT_FAIL;
}

// Failed completion checks in a row after which the tool gives up following its operation.
constexpr int kMaxCheckFailures = 120;

int follow(bool is_backup, bool ext) {
    bool first = true, cancelled = false;
    int failures = 0;
    for (;;) {
        cancel_on_interrupt(&cancelled);
        CLIMGT_BR_COMPLETION c;
        CLIMGT_BR_STATS s;
        int rc = Climgt_br_check_completion(&c, &s);
        if (rc != 1) {
            // The operation runs in this process: leaving now would leave it, and the store's lock, without
            // their end. It is cancelled and followed a while longer.
            const uint32_t ev = Climgt_get_last_errval();
            if (++failures > kMaxCheckFailures) {
                Cli_print_error(rc, ev);
                return CLI_EXIT_FAIL;
            }
            if (failures == 1) {
                int prev = 0;
                Climgt_br_cancel(&prev);
            }
            Thread_sleep(1000);
            continue;
        }
        SYS_ASSERT(c.is_in_progress || c.is_completed);
        if (first) {
            first = false;
            const bool nothing = s.num_files_successful == 0 && s.num_user_objs_successful == 0 &&
                                 s.num_user_objs_skipped == 0;
            if (c.is_completed && c.errval != 1 && nothing)
                return result(is_backup, c.errval, s.status, cancelled);
            print_heading(ext);
        }
        print_row(ext, s);
        if (c.is_completed)
            return result(is_backup, c.errval, s.status, cancelled);
        Thread_sleep(1000);
    }
}

int run(const Cli_cmdline& cl, bool is_backup) {
    CLIMGT_BR_ARGS a{};
    a.app_select = cl.br.app_select;
    a.papp_name = cl.br.app_name;
    a.pdir_path = cl.br.dir_path;
    a.pfile_id = cl.br.file_id;
    a.use_max_file_len = cl.br.use_max_file_len;
    a.max_file_len = cl.br.max_file_len;
    a.overwrite = cl.br.overwrite;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    int rc = is_backup ? Climgt_br_start_backup(&a) : Climgt_br_start_restore(&a);
    if (rc != 1) {
        const uint32_t ev = Climgt_get_last_errval();
        SYS_ASSERT(rc != CLIMGT_ERR_BAD_ARGS && ev != 53 && ev != 55 && ev != 75);
        Cli_print_error(rc, ev);
        return CLI_EXIT_FAIL;
    }
    std::printf("%s\n", is_backup ? "A backup has been started." : "A restore has been started.");
    return follow(is_backup, cl.extended);
}

} // namespace

const char* Cli_br_end_text(bool is_backup, uint32_t status) {
    static const char* const texts[3][2] = {
        {"The restore has been successfully completed.", "The backup has been successfully completed."},
        {"The restore was cancelled.", "The backup was cancelled."},
        {"The restore ended with an error.", "The backup ended with an error."}};
    return texts[status == 0 ? 0 : status == 1 ? 1 : 2][is_backup ? 1 : 0];
}

int Cli_backup(const Cli_cmdline& cl) {
    return run(cl, true);
}

int Cli_restore(const Cli_cmdline& cl) {
    return run(cl, false);
}

int Cli_cancel_br(const Cli_cmdline&) {
    int prev = 0;
    int rc = Climgt_br_cancel(&prev);
    if (rc == 1) {
        std::printf("%s\n", prev == 0 ? "The current backup or restore has been successfully cancelled."
                            : prev == 1
                                ? "The current backup or restore was already cancelled."
                                : "The current backup or restore was already terminated due to an error.");
        return CLI_EXIT_OK;
    }
    const uint32_t ev = Climgt_get_last_errval();
    if (rc == CLIMGT_ERR_NOT_COMPLETED && ev == MGTI_ERR_VAL_NO_BR) {
        std::printf("%s\n", "No backup or restore is in progress.");
        return CLI_EXIT_OK;
    }
    SYS_ASSERT(rc != CLIMGT_ERR_BAD_ARGS);
    Cli_print_error(rc, ev);
    return CLI_EXIT_FAIL;
}
