// vesk host commands: single requests that make hosts join, leave, restart, log statistics, change their
// group or key pair and free memory; store clear and test; the debug command; and the waits, which poll or
// block until hosts change state and describe what they see.
#include <cstdio>
#include <cstring>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

constexpr int kPolls = 180;        // join/leave retries and polls of the waits
constexpr unsigned kPollMs = 1000; // between them

struct Host_cmd {
    int code;
    uint32_t command;
    uint32_t fixed_host; // 0: the target
};

const Host_cmd kHostCmds[] = {
    {CLI_JOIN, MGTI_CMD_JOIN, 0},
    {CLI_LEAVE, MGTI_CMD_LEAVE, 0},
    {CLI_RESTART, MGTI_CMD_RESTART, 0},
    {CLI_RESTART_NOW, MGTI_CMD_RESTART_NOW, 0},
    {CLI_LOG_STATS, MGTI_CMD_LOG_STATS, MGTI_ALL_HOSTS},
    {CLI_CONNECT, MGTI_CMD_GROUP_CONNECT, CLI_LOCAL_HOST},
    {CLI_CREATE_GROUP, MGTI_CMD_GROUP_CREATE, CLI_LOCAL_HOST},
    {CLI_DISCONNECT, MGTI_CMD_GROUP_DISCONNECT, 0},
    {CLI_GEN_KEYPAIR, MGTI_CMD_NEW_KEYPAIR, CLI_LOCAL_HOST},
    {CLI_FREE_MEM, MGTI_CMD_FREE_MEM, MGTI_ALL_HOSTS},
};

// ---- join_wait and leave_wait
// ------------------------------------------------------------------------------

// What one wait is watching for: joining (the host leaves INACTIVE and JOINING) or leaving.
struct Wait_kind {
    uint32_t command;
    const char* waiting;
    uint32_t keep1, keep2; // the watched host keeps the wait going in these statuses
    uint32_t done_all;     // every host in this status ends an all-hosts wait successfully; in an all-hosts
                           // wait a host in neither keep2 nor done_all ends it early
    const char* all_done;
    const char* local_done;
    const char* remote_done;
    const char* all_not_done;
};

const Wait_kind kJoinWait = {MGTI_CMD_JOIN,
                             "Waiting for join to complete...",
                             MGTI_HOST_INACTIVE,
                             MGTI_HOST_JOINING,
                             MGTI_HOST_ACTIVE,
                             "All hosts are now active.",
                             "Local host is no longer joining; status =",
                             "is no longer joining; status =",
                             "At least one host is no longer joining but not active."};

const Wait_kind kLeaveWait = {MGTI_CMD_LEAVE,
                              "Waiting for leave to complete...",
                              MGTI_HOST_ACTIVE,
                              MGTI_HOST_LEAVING,
                              MGTI_HOST_INACTIVE,
                              "All hosts are now inactive.",
                              "Local host is no longer leaving; status =",
                              "is no longer leaving; status =",
                              "At least one host is no longer leaving but not inactive."};

// Sends the join (retried while the store is not ready) or the leave. 1, or the failure already reported.
bool send_wait_command(const Cli_cmdline& cl, const Wait_kind& k) {
    int rc = 0;
    uint32_t ev = 0;
    const int sends = k.command == MGTI_CMD_JOIN ? kPolls : 1;
    for (int i = 0; i < sends; ++i) {
        if (i > 0)
            Thread_sleep(kPollMs);
        rc = Climgt_cmd_host(cl.target, k.command);
        ev = Climgt_get_last_errval();
        if (rc == 1)
            return true;
        if (ev != MGTI_ERR_VAL_NOT_READY)
            break;
    }
    Cli_print_error(rc, ev);
    return false;
}

enum Poll { kPollAgain, kPollEnded, kPollAllDone, kPollNotFound };

// Decides one poll of the host list.
Poll decide(const Cli_cmdline& cl, const Wait_kind& k, const MGTI_HLIST_ENTRY* list, int n,
            const MGTI_HLIST_ENTRY** pwatched) {
    if (cl.target == MGTI_ALL_HOSTS) {
        // Every host is on its way (joining) or there (active); one that is neither ends the wait.
        bool all_done = true;
        for (int i = 0; i < n; ++i) {
            if (list[i].status != k.keep2 && list[i].status != k.done_all)
                return kPollEnded;
            all_done = all_done && list[i].status == k.done_all;
        }
        return all_done ? kPollAllDone : kPollAgain;
    }
    const MGTI_HLIST_ENTRY* w = nullptr;
    for (int i = 0; i < n && w == nullptr; ++i) {
        const bool match = cl.target == CLI_LOCAL_HOST
                               ? (list[i].is_local || list[i].host_id == CLI_LOCAL_HOST)
                               : list[i].host_id == cl.target;
        if (match)
            w = &list[i];
    }
    *pwatched = w;
    if (w == nullptr)
        return kPollNotFound;
    return (w->status != k.keep1 && w->status != k.keep2) ? kPollEnded : kPollAgain;
}

int end_of_wait(const Cli_cmdline& cl, const Wait_kind& k, const MGTI_HLIST_ENTRY* w) {
    if (cl.target == MGTI_ALL_HOSTS) {
        // Some host stopped short of the state the command asked for.
        std::printf("%s\n%s\n", "not done!", k.all_not_done);
        return CLI_EXIT_FAIL;
    }
    if (cl.target == CLI_LOCAL_HOST)
        std::printf("%s\n%s %s\n", "done", k.local_done, Cli_host_status_text(w->status));
    else
        std::printf("%s\n%s %s %s %s\n", "done", "Remote host", Sys_ipstr(w->host_id), k.remote_done,
                    Cli_host_status_text(w->status));
    return CLI_EXIT_OK;
}

// ---- wait
// --------------------------------------------------------------------------------------------------

const MGTI_HLIST_ENTRY* find_entry(const MGTI_HLIST_ENTRY* list, int n, uint32_t host_id) {
    for (int i = 0; i < n; ++i)
        if (list[i].host_id == host_id)
            return &list[i];
    return nullptr;
}

const MGTI_HLIST_ENTRY* find_local(const MGTI_HLIST_ENTRY* list, int n) {
    for (int i = 0; i < n; ++i)
        if (list[i].is_local)
            return &list[i];
    return nullptr;
}

// Whether the new host list shows what the wait is waiting for.
bool changed(const Cli_cmdline& cl, const MGTI_HLIST_ENTRY* old, int nold, const MGTI_HLIST_ENTRY* cur,
             int ncur, uint32_t watched_status) {
    if (cl.target == MGTI_ALL_HOSTS) {
        if (ncur == 0)
            return false;
        if (ncur != nold)
            return true;
        for (int i = 0; i < ncur; ++i)
            if (cur[i].host_id != old[i].host_id || cur[i].status != old[i].status)
                return true;
        return false;
    }
    const MGTI_HLIST_ENTRY* e =
        cl.target == CLI_LOCAL_HOST ? find_local(cur, ncur) : find_entry(cur, ncur, cl.target);
    if (e == nullptr)
        return cl.target != CLI_LOCAL_HOST; // a local host always reports
    return e->status != watched_status;
}

void print_not_reporting(const MGTI_HLIST_ENTRY& e) {
    std::printf("%s %s %s\n", "host id:             ", Sys_ipstr(e.host_id), "(not reporting)");
}

// The differences between the old and the new host list, both in ascending host id order.
void report_changes(const MGTI_HLIST_ENTRY* old, int nold, const MGTI_HLIST_ENTRY* cur, int ncur) {
    int o = 0;
    for (int i = 0; i < ncur; ++i) {
        const MGTI_HLIST_ENTRY& e = cur[i];
        for (; o < nold && old[o].host_id < e.host_id; ++o)
            print_not_reporting(old[o]);
        const MGTI_HLIST_ENTRY* before = find_entry(old, nold, e.host_id);
        if (before == nullptr) {
            SYS_ASSERT(!e.is_local);
            std::printf("%s %s %s %s %s\n", "host id:             ", Sys_ipstr(e.host_id),
                        "status: ", Cli_host_status_text(e.status), "(new host)");
        } else if (before->status != e.status) {
            if (e.is_local)
                std::printf("%s %s %s %s %s\n", "host id:             ", Sys_ipstr(e.host_id),
                            "status: ", Cli_host_status_text(e.status), "(local host)");
            else
                std::printf("%s %s %s %s\n", "host id:             ", Sys_ipstr(e.host_id),
                            "status: ", Cli_host_status_text(e.status));
        }
        if (o < nold && old[o].host_id == e.host_id)
            ++o;
    }
    for (; o < nold; ++o)
        print_not_reporting(old[o]);
}

} // namespace

int Cli_host_command(const Cli_cmdline& cl) {
    const Host_cmd* c = nullptr;
    for (const Host_cmd& h : kHostCmds)
        if (h.code == cl.code)
            c = &h;
    SYS_ASSERT(c != nullptr);
    const uint32_t host = c->fixed_host != 0 ? c->fixed_host : cl.target;
    int rc = Climgt_cmd_host(host, c->command);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    return CLI_EXIT_OK;
}

int Cli_clear(const Cli_cmdline&) {
    int rc = Climgt_clear_store();
    if (rc != 1) {
        Cli_print_error(rc, 0);
        return CLI_EXIT_FAIL;
    }
    return CLI_EXIT_OK;
}

int Cli_test(const Cli_cmdline&) {
    int rc = Climgt_test_store();
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    std::printf("%s\n", "Store test on all active hosts completed successfully.");
    return CLI_EXIT_OK;
}

int Cli_db(const Cli_cmdline& cl) {
    uint32_t epoch = 0;
    int rc = Climgt_mgt_cmd(MGTI_MGT_CMD_DEBUG, cl.db_mode, &epoch);
    if (rc != 1) {
        Cli_print_error(rc, 0);
        return CLI_EXIT_FAIL;
    }
    std::printf("Current server epoch = %d\n", int(epoch));
    return CLI_EXIT_OK;
}

int Cli_join_leave_wait(const Cli_cmdline& cl) {
    const Wait_kind& k = cl.code == CLI_JOIN_WAIT ? kJoinWait : kLeaveWait;
    if (!send_wait_command(cl, k))
        return CLI_EXIT_FAIL;
    std::printf("%s", k.waiting);
    std::fflush(stdout);
    MGTI_HLIST_ENTRY list[CLI_MAX_HOSTS];
    for (int poll = 0; poll < kPolls; ++poll) {
        Thread_sleep(kPollMs);
        int n = Cli_read_hostlist(list);
        if (n < 0) {
            std::printf("\n");
            Cli_print_error(n, 0);
            return CLI_EXIT_FAIL;
        }
        const MGTI_HLIST_ENTRY* w = nullptr;
        switch (decide(cl, k, list, n, &w)) {
        case kPollEnded:
            return end_of_wait(cl, k, w);
        case kPollAllDone:
            std::printf("%s\n%s\n", "done", k.all_done);
            return CLI_EXIT_OK;
        case kPollNotFound:
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n%s\n", "done",
                         "Error: The specified host was not found; wait was terminated.");
            return CLI_EXIT_FAIL;
        case kPollAgain:
            if (cl.target != MGTI_ALL_HOSTS) {
                std::printf(".");
                std::fflush(stdout);
            }
            break;
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n%s\n", "not done!",
                 "Error: The polling period has expired; wait was terminated.");
    return CLI_EXIT_FAIL;
}

int Cli_wait(const Cli_cmdline& cl) {
    MGTI_HLIST_ENTRY old[CLI_MAX_HOSTS], cur[CLI_MAX_HOSTS];
    int nold = Cli_read_hostlist(old);
    if (nold < 0) {
        Cli_print_error(nold, 0);
        return CLI_EXIT_FAIL;
    }
    uint32_t watched_status = 0;
    if (cl.target != MGTI_ALL_HOSTS) {
        const MGTI_HLIST_ENTRY* w =
            cl.target == CLI_LOCAL_HOST ? find_local(old, nold) : find_entry(old, nold, cl.target);
        if (w == nullptr) {
            std::fprintf(stderr, "%s\n", "Error: The specified host's IP address was not found.");
            return CLI_EXIT_FAIL;
        }
        watched_status = w->status;
    }
    int ncur = 0;
    do {
        int rc = Climgt_await_host_change(MGTI_ALL_HOSTS);
        if (rc == 1)
            rc = ncur = Cli_read_hostlist(cur);
        if (rc < 0) {
            Cli_print_error(rc, 0);
            Climgt_request_close(0);
            return CLI_EXIT_FAIL;
        }
    } while (!changed(cl, old, nold, cur, ncur, watched_status));
    report_changes(old, nold, cur, ncur);
    Climgt_request_close(0);
    return CLI_EXIT_OK;
}
