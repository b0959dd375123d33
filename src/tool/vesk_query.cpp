// vesk store status: `query` prints the store information and the status of the local host, one host or
// every host (with the progress of a running backup or restore), and `show_region_map` prints the store-wide
// region status map, one character per partition.
#include <cstdio>
#include <iterator>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

const char* store_status_text(uint32_t status) {
    static const char* const kTexts[] = {"UNKNOWN", "INACTIVE", "ACTIVE", "STORE ACTIVE FOR READ ACCESS",
                                         "ACTIVE (NOT READY)"};
    SYS_ASSERT(status < std::size(kTexts));
    return kTexts[status];
}

void print_store_info(const MGTI_STOR_INFO& s) {
    std::printf("%s\n\n", "Store information:   ");
    std::printf("%s %s\n", "store status:        ", store_status_text(s.status));
    std::printf("\n%s\n\n", "Store statistics:    ");
    std::printf("%s %u\n", "# hosts:             ", s.num_hosts);
    std::printf("%s %u\n", "# objects:           ", s.num_objects);
    std::printf("%s %llu\n", "object memory (KB):  ", (unsigned long long)s.object_mem_kb);
    std::printf("%s %u\n", "creates/sec:         ", s.creates_per_sec);
    std::printf("%s %u\n", "reads/sec:           ", s.reads_per_sec);
    std::printf("%s %u\n", "updates/sec:         ", s.updates_per_sec);
    std::printf("%s %u\n", "deletes/sec:         ", s.deletes_per_sec);
    std::printf("%s %u\n", "event posts/sec:     ", s.event_posts_per_sec);
    std::printf("%s %u\n", "SMI requests/sec:    ", s.invokes_per_sec);
    std::printf("\n%s %u\n", "# timed objects:     ", s.num_timed_objects);
    std::printf("%s %u\n", "max timeout (min):   ", s.max_timeout_min);
}

void print_host(const MGTI_HLIST_ENTRY& e) {
    if (e.is_local)
        std::printf("host: %s  status: %s  (local host)\n", Sys_ipstr(e.host_id),
                    Cli_host_status_text(e.status));
    else
        std::printf("host: %s  status: %s\n", Sys_ipstr(e.host_id), Cli_host_status_text(e.status));
}

const char* br_status_text(uint32_t status) {
    return status == 0 ? "OK" : status == 1 ? "Cancelled" : "Error";
}

// The backup or restore under way, after the host list of `query all`.
int print_backup_progress() {
    std::printf("\n");
    CLIMGT_BR_STATS st;
    int rc = Climgt_br_get_stats(&st);
    uint32_t ev = Climgt_get_last_errval();
    if (rc == CLIMGT_ERR_NOT_COMPLETED && ev == MGTI_ERR_VAL_NO_BR) {
        std::printf("%s\n", "No backup or restore is in progress.");
        return CLI_EXIT_OK;
    }
    SYS_ASSERT(rc != CLIMGT_ERR_BAD_ARGS);
    if (rc != 1) {
        Cli_print_error(rc, ev);
        return CLI_EXIT_FAIL;
    }
    std::printf("\n%s\n", st.is_backup ? "A backup is in progress;" : "A restore is in progress;");
    std::printf("%s%s\n", "started by client:   ", Sys_ipstr(st.host_id));
    std::printf("%s'%s'\n", "with file id:        ", st.file_id);
    std::printf("%s'%s'\n", "and directory path:  ", st.dir_path);
    std::printf("\n");
    std::printf("%s\n", "     Files     Objects     Objects");
    std::printf("%s\n", "Successful  Successful     Skipped      Status");
    std::printf("%s\n", "----------  ----------  ----------  ----------");
    std::printf("%10llu  %10llu  %10llu  %10s\n", (unsigned long long)st.num_files_successful,
                (unsigned long long)st.num_objs_successful, (unsigned long long)st.num_objs_skipped,
                br_status_text(st.status));
    return CLI_EXIT_OK;
}

// The character of a region status. The map comes from a daemon: a status without a character (0, or above
// 5) shows as unknown rather than ending the tool.
char region_char(uint8_t status) {
    static const char kChars[] = {'.', '*', '>', '!', '?'};
    return status >= MGTI_REGION_READY && status <= MGTI_REGION_UNKNOWN ? kChars[status - 1] : '?';
}

} // namespace

int Cli_read_hostlist(MGTI_HLIST_ENTRY* list) {
    return Climgt_get_hostlist(list, CLI_MAX_HOSTS);
}

int Cli_open_first_active(CLIMGT_HANDLE* phdl) {
    *phdl = CLIMGT_NULL_HANDLE;
    MGTI_HLIST_ENTRY list[CLI_MAX_HOSTS];
    int n = Cli_read_hostlist(list);
    if (n < 0)
        return n;
    for (int i = 0; i < n; ++i) {
        if (list[i].status == MGTI_HOST_ACTIVE) {
            *phdl = Climgt_open(list[i].host_id);
            return *phdl == CLIMGT_NULL_HANDLE ? CLIMGT_ERR_CANT_CONNECT : 1;
        }
    }
    return 1;
}

int Cli_query(const Cli_cmdline& cl) {
    MGTI_STOR_INFO s;
    int rc = Climgt_get_storinfo(&s);
    if (rc != 1) {
        Cli_print_error(rc, 0);
        return CLI_EXIT_FAIL;
    }
    print_store_info(s);
    std::printf("\n%s\n\n", "Host status list:  (Please wait...)");
    MGTI_HLIST_ENTRY list[CLI_MAX_HOSTS];
    int n = Cli_read_hostlist(list);
    if (n < 0) {
        Cli_print_error(n, 0);
        return CLI_EXIT_FAIL;
    }
    if (cl.target == CLI_LOCAL_HOST) {
        // The entry flagged local, whatever its address.
        for (int i = 0; i < n; ++i) {
            if (list[i].is_local) {
                print_host(list[i]);
                break;
            }
        }
        return CLI_EXIT_OK;
    }
    if (cl.target != MGTI_ALL_HOSTS) {
        for (int i = 0; i < n; ++i) {
            if (list[i].host_id == cl.target) {
                print_host(list[i]);
                return CLI_EXIT_OK;
            }
        }
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", "Error: The specified host's IP address was not found.");
        return CLI_EXIT_FAIL;
    }
    const MGTI_HLIST_ENTRY* local = nullptr;
    for (int i = 0; i < n; ++i) {
        print_host(list[i]);
        if (list[i].is_local)
            local = &list[i];
    }
    if (local != nullptr && local->status == MGTI_HOST_ACTIVE)
        return print_backup_progress();
    return CLI_EXIT_OK;
}

int Cli_show_region_map(const Cli_cmdline&) {
    CLIMGT_HANDLE h;
    int rc = Cli_open_first_active(&h);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    if (h == CLIMGT_NULL_HANDLE) {
        std::printf("%s\n", "No active hosts were detected.");
        return CLI_EXIT_OK;
    }
    MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    rc = Climgt_get_hmp_status_hdl(h, map);
    SYS_ASSERT(rc != CLIMGT_ERR_BAD_ARGS);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        Climgt_close(h);
        return CLI_EXIT_FAIL;
    }
    std::printf("%s\n", "Store-Wide Region Status Map Key:");
    std::printf("%s'%c'\n", "    ready:      ", '.');
    std::printf("%s'%c'\n", "    working:    ", '*');
    std::printf("%s'%c'\n", "    moving:     ", '>');
    std::printf("%s'%c'\n", "    not ready:  ", '!');
    std::printf("%s'%c'\n", "    unknown     ", '?');
    std::printf("\n");
    std::printf("%s\n", "Store-Wide Region Status Map:");
    for (uint32_t p = 0; p < MGTI_MAX_NPART; ++p) {
        if (p % 64 == 0)
            std::printf("\n        ");
        std::printf("%c", region_char(map[p].status));
    }
    std::printf("\n\n");
    rc = Climgt_close(h);
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    return CLI_EXIT_OK;
}
