/* nshim_test_host: a host program of the Node.js worker shim in C, calling the library's exports the way
 * the Node.js runner does. Installed as "<install>/node", the daemon starts it for a Node.js grid with the
 * grid id as the last argument; it then hosts a counting twin: each instance's state is "count=N seen=..."
 * (the payloads in the order the instance got them). A model file holding "maxmem=0" sets the memory
 * bound to 0, so every recorded state drops the other instances. Payload "fail" fails the message;
 * "fwd:<id>" also sends "from-<this id>" to twin <id>, and "log" writes a log record. Each step is written
 * as a line to "host_<pid>.log" in the model directory.
 *
 * Run by hand (VESK_HOME set) it is a client of the store:
 *   nshim_test_host get <model> <id>       prints "STATE <source> <length> <text>" or "NONE"
 *   nshim_test_host stats <model>          prints "STATS <rc>" and "DOC <json>"
 *   nshim_test_host start <model> <file>   prints "START <rc>" (Ncli_start_ig from a plain client)
 *   nshim_test_host rm <model> <id>        prints "RM <rc>" (removes the instance's stored state)
 *   nshim_test_host dtstats <model>        prints "DTSTATS <rc> <objects> <bytes>" (this host's counts)
 *   nshim_test_host testmsgq               prints "TESTMSGQ <rc>"
 *   nshim_test_host testquery              prints "TESTQUERY <rc>"
 *   nshim_test_host trackers <n>           stores n status trackers (the application the status query reads):
 *                                          JSON states "Id" "t<i>", "status" "up", "lastUpdate" i; prints
 *                                          "TRACKERS <n>" or "TRACKERS ERR <rc>"
 * get also prints "LEN <length>", the stored object's data length, before its STATE line. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vesk/nshim.h"
#include "vesk/vesklib.h"

#define MAX_INST 64
#define SEEN_MAX 2000

struct inst {
    char id[128];
    int count;
    char seen[SEEN_MAX];
};

static struct inst insts[MAX_INST];
static int used[MAX_INST];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;    /* the instances */
static pthread_mutex_t loglock = PTHREAD_MUTEX_INITIALIZER; /* the log file */
static FILE* logf;
static char model_name[NSHIM_MODEL_NAME_BUF];

static void say(const char* fmt, const char* a, const char* b, int n) {
    pthread_mutex_lock(&loglock);
    if (logf != NULL) {
        fprintf(logf, fmt, a, b, n);
        fflush(logf);
    }
    pthread_mutex_unlock(&loglock);
}

static struct inst* find(const char* id, int create) {
    int i, freei = -1;
    for (i = 0; i < MAX_INST; i++) {
        if (used[i] && strcmp(insts[i].id, id) == 0)
            return &insts[i];
        if (!used[i] && freei < 0)
            freei = i;
    }
    if (!create || freei < 0)
        return NULL;
    used[freei] = 1;
    memset(&insts[freei], 0, sizeof insts[freei]);
    snprintf(insts[freei].id, sizeof insts[freei].id, "%s", id);
    return &insts[freei];
}

static void drop(const char* id) {
    int i;
    for (i = 0; i < MAX_INST; i++)
        if (used[i] && strcmp(insts[i].id, id) == 0)
            used[i] = 0;
}

/* Gives the instance's state to the shim and drops what it names. */
static int keep(const char* model, struct inst* in) {
    char state[SEEN_MAX + 64];
    char** list = NULL;
    uint32_t n = 0, i;
    snprintf(state, sizeof state, "count=%d seen=%s", in->count, in->seen);
    if (Nshim_put_object(model, in->id, state, (uint32_t)strlen(state) + 1, &list, &n) != 1)
        return -1;
    for (i = 0; i < n; i++) {
        drop(list[i]);
        say("DROP %s%s %d\n", list[i], "", 0);
    }
    Nshim_free_lrulist(list, n);
    return 1;
}

static int32_t host_cb(uint64_t op, const char* model, const char* id, const void* data, uint64_t n) {
    struct inst* in;
    int rc = 1;
    pthread_mutex_lock(&lock);
    if (op == NSHIM_OP_CREATE) {
        in = find(id, 1);
        rc = in != NULL ? 1 : -1;
        pthread_mutex_unlock(&lock);
        say("CREATE %s%s %d\n", id, "", 0);
        return rc;
    }
    if (op == NSHIM_OP_STATE) {
        const char* s = (const char*)data;
        const char* seen = strstr(s, " seen=");
        in = find(id, 1);
        if (in == NULL || strncmp(s, "count=", 6) != 0 || seen == NULL || strlen(s) + 1 != n) {
            pthread_mutex_unlock(&lock);
            return -1;
        }
        in->count = atoi(s + 6);
        snprintf(in->seen, sizeof in->seen, "%s", seen + 6);
        pthread_mutex_unlock(&lock);
        say("LOAD %s%s %d\n", id, "", in->count);
        return 1;
    }
    in = find(id, 0);
    if (in == NULL) {
        pthread_mutex_unlock(&lock);
        return NSHIM_CB_NOT_LOADED;
    }
    if (strcmp((const char*)data, "fail") == 0) {
        pthread_mutex_unlock(&lock);
        return -1;
    }
    in->count++;
    if (in->seen[0] != '\0')
        strncat(in->seen, ",", SEEN_MAX - strlen(in->seen) - 1);
    strncat(in->seen, (const char*)data, SEEN_MAX - strlen(in->seen) - 1);
    rc = keep(model, in);
    pthread_mutex_unlock(&lock);
    say("MSG %s %s %d\n", id, (const char*)data, (int)n);
    if (strncmp((const char*)data, "fwd:", 4) == 0) {
        char text[160];
        snprintf(text, sizeof text, "from-%s", id);
        if (Nshim_send_to_twin(model, (const char*)data + 4, text, (uint32_t)strlen(text) + 1) != 1)
            rc = -1;
    }
    if (strcmp((const char*)data, "log") == 0)
        Nshim_log_msg(model, NULL, 'I', '1', "twin log record");
    return rc;
}

/* The grid id as the daemon writes it ("%d"). */
static uint32_t grid_arg(const char* s) {
    char* end = NULL;
    long long v;
    errno = 0;
    v = strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v == 0 || v < INT32_MIN || v > (long long)UINT32_MAX)
        return 0;
    return (uint32_t)v;
}

static int worker(uint32_t grid) {
    char path[2048];
    char text[256] = "";
    FILE* f;
    if (Nshim_init(grid, host_cb, model_name, sizeof model_name) != 1) {
        fprintf(stderr, "nshim_test_host: start-up failed\n");
        return 3;
    }
    snprintf(path, sizeof path, "%s%s.js", Nshim_get_js_path(), model_name);
    f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "nshim_test_host: no model file %s\n", path);
        return 4;
    }
    if (fgets(text, sizeof text, f) != NULL && strstr(text, "maxmem=0") != NULL)
        Nshim_set_max_mem(0);
    fclose(f);
    snprintf(path, sizeof path, "%shost_%d.log", Nshim_get_js_path(), (int)getpid());
    pthread_mutex_lock(&loglock);
    logf = fopen(path, "a");
    pthread_mutex_unlock(&loglock);
    if (logf == NULL)
        return 5;
    say("READY %s%s %d\n", model_name, "", (int)grid);
    for (;;)
        pause();
}

static int get_state(const char* model, const char* id) {
    VESKLIB_HANDLE h;
    VESK_OBJKEY key;
    uint32_t len = 0;
    char* buf;
    int rc;
    Vesklib_use_large_keys();
    h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE || Vesklib_make_string_key(model, id, NULL, &key) != 1)
        return 2;
    key.flags = VESK_OBJKEY_FLAG_EXT_ID;
    rc = Vesklib_read_obj(h, 0, &len, key);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
        printf("NONE\n");
        return 0;
    }
    if (rc != 1 || len < 8)
        return 2;
    printf("LEN %u\n", len);
    buf = calloc(1, len + 1);
    if (buf == NULL || Vesklib_get_read_data(h, buf, len) != 1)
        return 2;
    {
        uint32_t src, n;
        memcpy(&src, buf, 4);
        memcpy(&n, buf + 4, 4);
        printf("STATE %u %u %s\n", src, n, buf + 8);
    }
    free(buf);
    return 0;
}

static int stats(const char* model) {
    char grid[200];
    VESKLIB_HANDLE h;
    VESK_OBJKEY key;
    uint32_t len = 0;
    char* doc;
    int rc;
    if (Nshim_init(0, NULL, NULL, 0) != 1)
        return 2;
    h = Vesklib_open();
    snprintf(grid, sizeof grid, "__%s_IG", model);
    rc = Ncli_gen_stats(h, Vesklib_get_ig_id(grid), model);
    printf("STATS %d\n", rc);
    if (Vesklib_make_string_key("__orvellan_twin_statistics", model, NULL, &key) != 1)
        return 2;
    if (Vesklib_read_obj(h, 0, &len, key) != 1 || len == 0)
        return 0;
    doc = calloc(1, len + 1);
    if (doc == NULL || Vesklib_get_read_data(h, doc, len) != 1)
        return 2;
    printf("DOC %s\n", doc);
    free(doc);
    return 0;
}

static int start(const char* model, const char* file) {
    uint32_t id = 0;
    VESKLIB_HANDLE h = Vesklib_open();
    printf("START %d\n", (int)Ncli_start_ig(h, model, file, "", &id));
    return 0;
}

/* The instance's state key: the string key without its flag (the shim stores states without key strings). */
static int state_key(const char* model, const char* id, VESK_OBJKEY* key) {
    if (Vesklib_make_string_key(model, id, NULL, key) != 1)
        return 0;
    key->flags = VESK_OBJKEY_FLAG_EXT_ID;
    return 1;
}

static int remove_state(const char* model, const char* id) {
    VESK_OBJKEY key;
    VESKLIB_HANDLE h;
    Vesklib_use_large_keys();
    h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE || !state_key(model, id, &key))
        return 2;
    printf("RM %d\n", Vesklib_remove_obj(h, 0, key));
    return 0;
}

static int dt_stats(const char* model) {
    MGTI_DT_STATS st;
    uint32_t app = 0;
    int rc;
    VESKLIB_HANDLE h = Vesklib_open();
    memset(&st, 0, sizeof st);
    if (h == VESKLIB_NULL_HANDLE ||
        Vesklib_convert_appname_to_app_id(model, (uint32_t)strlen(model), &app) != 1)
        return 2;
    rc = Vesklib_read_local_dt_stats(h, app, &st);
    printf("DTSTATS %d %llu %llu\n", rc, (unsigned long long)st.num_objs, (unsigned long long)st.num_bytes);
    return 0;
}

static int trackers(int n) {
    uint32_t app = 0;
    int i, rc;
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE ||
        Vesklib_convert_appname_to_app_id("StatusTracker", (uint32_t)strlen("StatusTracker"), &app) != 1)
        return 2;
    for (i = 0; i < n; i++) {
        VESK_OBJKEY key;
        char state[160];
        int len;
        memset(&key, 0, sizeof key);
        key.app_id = app;
        key.obj_id.u32_comp[0] = (uint32_t)i;
        key.obj_id.u32_comp[1] = 0x7AC4;
        /* A state object: an 8-byte head, then the JSON document. */
        memset(state, 7, 8);
        len = 8 + snprintf(state + 8, sizeof state - 8,
                           "{\"Id\":\"t%d\",\"status\":\"up\",\"lastUpdate\":%d,\"alarmState\":false}", i, i);
        rc = Vesklib_store_obj(h, 0, state, (uint32_t)len, 0, key);
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS) {
            printf("TRACKERS ERR %d\n", rc);
            return 1;
        }
    }
    printf("TRACKERS %d\n", n);
    return 0;
}

static int diag(const char* what) {
    VESKLIB_HANDLE h;
    if (Nshim_init(0, NULL, NULL, 0) != 1)
        return 2;
    h = Vesklib_open();
    if (strcmp(what, "testmsgq") == 0)
        printf("TESTMSGQ %d\n", (int)Ncli_test_msgq(h));
    else
        printf("TESTQUERY %d\n", (int)Ncli_test_query(h));
    return 0;
}

int main(int argc, char** argv) {
    uint32_t grid;
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 4 && strcmp(argv[1], "get") == 0)
        return get_state(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "stats") == 0)
        return stats(argv[2]);
    if (argc == 4 && strcmp(argv[1], "start") == 0)
        return start(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "rm") == 0)
        return remove_state(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "dtstats") == 0)
        return dt_stats(argv[2]);
    if (argc == 3 && strcmp(argv[1], "trackers") == 0)
        return trackers(atoi(argv[2]));
    if (argc == 2 && (strcmp(argv[1], "testmsgq") == 0 || strcmp(argv[1], "testquery") == 0))
        return diag(argv[1]);
    if (argc < 2 || (grid = grid_arg(argv[argc - 1])) == 0) {
        fprintf(stderr, "nshim_test_host: usage: nshim_test_host ... <grid id>\n");
        return 1;
    }
    return worker(grid);
}
