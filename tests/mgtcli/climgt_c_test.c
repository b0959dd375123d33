/* The management interface from a C program linked against the shared management library: the header
 * compiles as C, its records have their documented sizes, the library answers through it, and the
 * library's internals stay its own: this program's globals of the same names as internal ones of the
 * library (its runtime's slot count and trace level, the library's state) are left alone. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vesk/climgt.h"

_Static_assert(sizeof(MGTI_HOST_INFO) == 2344, "MGTI_HOST_INFO");
_Static_assert(offsetof(MGTI_HOST_INFO, not_ready) == 33, "not_ready");
_Static_assert(offsetof(MGTI_HOST_INFO, peers) == 1236, "peers");
_Static_assert(sizeof(MGTI_CLI_INFO) == 30616, "MGTI_CLI_INFO");
_Static_assert(sizeof(MGTI_HLIST_ENTRY) == 12, "MGTI_HLIST_ENTRY");
_Static_assert(sizeof(MGTI_STOR_INFO) == 144, "MGTI_STOR_INFO");
_Static_assert(sizeof(MGTI_PART_INFO) == 88, "MGTI_PART_INFO");
_Static_assert(sizeof(MGTI_LOAD_INFO) == 32, "MGTI_LOAD_INFO");
_Static_assert(sizeof(MGTI_HMP_ENTRY) == 16, "MGTI_HMP_ENTRY");
_Static_assert(sizeof(MGTI_CLI_STATS) == 808, "MGTI_CLI_STATS");

unsigned nslr = 12345;
int sys_trace_level = -7;
char climgt[16] = "mine";

static char dir[] = "/tmp/vesk-climgt-c-XXXXXX";

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* f) {
    (void)st;
    (void)flag;
    (void)f;
    return remove(path);
}

/* The home directory goes with everything the library wrote into it, whatever the outcome. */
static void remove_home(void) {
    nftw(dir, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

int main(void) {
    char home[64];
    MGTI_HLIST_ENTRY e[2];
    if (mkdtemp(dir) == NULL)
        return 1;
    atexit(remove_home);
    snprintf(home, sizeof home, "%s/", dir);
    setenv("VESK_HOME", home, 1);
    /* No host parameters: a remote client without configured access, which starts without a daemon. */
    if (Climgt_init_ex(0) != 1)
        return 2;
    if (Climgt_get_version() != 0x018102F5u)
        return 3;
    if (Climgt_get_hostlist(e, 2) != 1 || e[0].host_id != MGTI_THIS_HOST)
        return 4;
    if (Climgt_close(CLIMGT_NULL_HANDLE) != CLIMGT_ERR_BAD_HANDLE)
        return 5;
    if (nslr != 12345 || sys_trace_level != -7 || strcmp(climgt, "mine") != 0)
        return 6;
    Climgt_cleanup();
    puts("ok");
    return 0;
}
