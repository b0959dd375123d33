/* ig_client: a client of invocation grids over the public interface of libvesk_svccli, run inside the test
 * hosts (VESK_HOME set to the host's daemon home).
 *   ig_client start NAME                 starts a grid of C workers (Vesklib_start_C_ig): "GRID id rc"
 *   ig_client stop NAME                  stops it (Vesklib_stop_C_ig): "RC rc"
 *   ig_client store-grid TYPE NAME FLAGS JAR [ARGS]
 *                                        stores a grid object of that type: "GRID id rc"
 *   ig_client store-short NAME           stores a grid object of 100 bytes (too short): "RC rc"
 *   ig_client load APP N                 stores objects 0..N-1 of APP, object i holding (i % 100) + 1 bytes
 *   ig_client invoke APP N GRID FN       invokes evaluation FN (1 length, 2 count) and merge 0 (sum) over
 *                                        every object of APP on the workers of grid GRID:
 *                                        "SUM s OK a FAIL b" or "ERR rc"
 * Exit status 0 when the command did what it reports. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesk/vesklib.h"
#include "vesk/veskpmi.h"

static VESK_OBJKEY grid_key(uint32_t id, uint32_t type) {
    VESK_OBJKEY k;
    memset(&k, 0, sizeof k);
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = id;
    k.obj_id.u32_comp[1] = type;
    k.obj_id.u32_comp[2] = 0xBDBD3535u;
    return k;
}

static int app_of(const char* name, uint32_t* papp) {
    int rc = Vesklib_register_appname(name, (uint32_t)strlen(name));
    if (rc < 0) {
        printf("ERR register %d\n", rc);
        return 0;
    }
    *papp = (uint32_t)rc;
    return 1;
}

static int store_grid(VESKLIB_HANDLE h, uint32_t type, const char* name, uint32_t flags, const char* jar,
                      const char* args) {
    MGTI_IGOBJ obj;
    VESKLIB_OBJ_PARAMS prm;
    int rc;
    memset(&obj, 0, sizeof obj);
    memset(&prm, 0, sizeof prm);
    strncpy(obj.name, name, sizeof obj.name - 1);
    obj.ig_id = Vesklib_get_ig_id(name);
    obj.flags = flags;
    strncpy(obj.jar_dir, jar, sizeof obj.jar_dir - 1);
    strncpy(obj.worker_args, args, sizeof obj.worker_args - 1);
    prm.allow_repl = 1;
    rc = Vesklib_store_obj_ext(h, 0, &obj, sizeof obj, &prm, grid_key(obj.ig_id, type));
    printf("GRID %u %d\n", obj.ig_id, rc);
    return rc == 1 ? 0 : 1;
}

static int invoke(VESKLIB_HANDLE h, const char* name, uint32_t n, uint32_t grid, uint32_t fn) {
    VESKPMI_INVOKE_ARGS a;
    VESKPMI_INVOKE_EXT_ARGS e;
    uint32_t app;
    uint64_t sum = 0;
    int rc;
    (void)n;
    if (!app_of(name, &app))
        return 1;
    memset(&a, 0, sizeof a);
    memset(&e, 0, sizeof e);
    a.app_id = app;
    a.func_id_eval = fn;
    a.func_id_merge = 0;
    a.timeout_s = 120;
    a.use_query_spec = VESKPMI_QUERY_NONE;
    e.event_app_id = app;
    e.invgrid_id = grid;
    rc = Veskpmi_invoke_ext(h, &a, &e);
    if (rc != 1) {
        printf("ERR %d\n", rc);
        return 1;
    }
    if (a.results_obj_len_out == sizeof sum)
        memcpy(&sum, a.presults_obj_out, sizeof sum);
    printf("SUM %llu OK %u FAIL %u\n", (unsigned long long)sum, a.num_successful_out, a.num_failed_out);
    Veskpmi_free(a.presults_obj_out);
    Veskpmi_free(a.pexceptions_out);
    return 0;
}

static int load(VESKLIB_HANDLE h, const char* name, uint32_t n) {
    uint32_t app, i;
    char buf[128];
    if (!app_of(name, &app))
        return 1;
    memset(buf, 'a', sizeof buf);
    for (i = 0; i < n; i++) {
        VESK_OBJKEY k;
        int rc;
        memset(&k, 0, sizeof k);
        k.app_id = app;
        k.obj_id.u32_comp[0] = i;
        k.obj_id.u32_comp[1] = 0x16;
        rc = Vesklib_store_obj(h, 0, buf, (i % 100) + 1, 60, k);
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS) {
            printf("ERR store %u %d\n", i, rc);
            return 1;
        }
    }
    printf("OK %u\n", n);
    return 0;
}

int main(int argc, char** argv) {
    VESKLIB_HANDLE h;
    int rc;
    if (argc < 3)
        return 2;
    h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        printf("ERR open\n");
        return 1;
    }
    if (strcmp(argv[1], "start") == 0) {
        rc = Vesklib_start_C_ig(h, argv[2]);
        printf("GRID %u %d\n", Vesklib_get_ig_id(argv[2]), rc);
        return rc == 1 ? 0 : 1;
    }
    if (strcmp(argv[1], "stop") == 0) {
        rc = Vesklib_stop_C_ig(h, argv[2]);
        printf("RC %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    if (strcmp(argv[1], "store-grid") == 0 && argc >= 6)
        return store_grid(h, (uint32_t)atoi(argv[2]), argv[3], (uint32_t)strtoul(argv[4], NULL, 0), argv[5],
                          argc > 6 ? argv[6] : "");
    if (strcmp(argv[1], "store-short") == 0) {
        char small[100];
        VESKLIB_OBJ_PARAMS prm;
        memset(small, 0, sizeof small);
        memset(&prm, 0, sizeof prm);
        strncpy(small, argv[2], sizeof small - 1);
        rc = Vesklib_store_obj_ext(h, 0, small, sizeof small, &prm, grid_key(Vesklib_get_ig_id(argv[2]), 3));
        printf("RC %d\n", rc);
        return 0;
    }
    if (strcmp(argv[1], "load") == 0 && argc == 4)
        return load(h, argv[2], (uint32_t)strtoul(argv[3], NULL, 10));
    if (strcmp(argv[1], "invoke") == 0 && argc == 6)
        return invoke(h, argv[2], (uint32_t)strtoul(argv[3], NULL, 10), (uint32_t)strtoul(argv[4], NULL, 10),
                      (uint32_t)strtoul(argv[5], NULL, 10));
    return 2;
}
