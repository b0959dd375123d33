/* pmi_worker: a worker and invoker of parallel method invocation written against the public C interface of
 * libvesk_svccli, run inside the test hosts (VESK_HOME set to the host's daemon home).
 *   pmi_worker serve NAME          registers the application NAME, its evaluation (function 1: the object's
 *                                  length; an object starting with 'X' raises 7; parameters that are not
 *                                  the test pattern raise 99) and merge (function 2: the sum) and serves
 *                                  invocations until killed; prints "READY app"
 *   pmi_worker slow NAME           the same, each evaluation sleeping 50 ms (to be killed mid-invocation)
 *   pmi_worker gate NAME FILE      the same, each evaluation held while FILE exists; prints "BUSY" when the
 *                                  first evaluation arrives
 *   pmi_worker capped NAME CAP     the same, the merge raising 55 when the sum would pass CAP
 *   pmi_worker invoke-capped NAME N T
 *                                  invokes over every object (timeout T) of workers whose merge is capped:
 *                                  prints "SUM s OK a FAIL b EXC c MERGEFAIL m" and "EXACT" when every key
 *                                  is counted once, as a success or as an exception (code 7 for the objects
 *                                  that raise it, 55 for the keys of a result whose merge raised), and the
 *                                  sum is that of the successful keys
 *   pmi_worker load NAME N [K J]   stores objects 0..N-1 (with K and J those with i % K == J): object i
 *                                  holds (i % 100) + 1 bytes, 'X' first for every i % 1000 == 7
 *   pmi_worker load-expiring NAME N
 *                                  the same for objects 0..N-1, each expiring two seconds after it is
 *                                  stored
 *   pmi_worker invoke NAME N P T [singleton]
 *                                  invokes over every object with P parameter bytes and timeout T seconds
 *                                  (as an invocation that a worker runs one at a time with "singleton");
 *                                  prints "SUM s OK a FAIL b EXC c" and "EXACT" when the sum, the counts
 *                                  and the exception keys are those of N loaded objects, or "ERR code"
 *   pmi_worker args                the invoker's argument checks: prints "ARGS OK" or the first mismatch
 *   pmi_worker time-invoke NAME    one invocation summing the lengths of every object: "MS ms SUM s"
 *   pmi_worker time-read NAME N    the same sum by reading objects 0..N-1 one after the other
 *   pmi_worker redis-load N PORT   stores objects 0..N-1 ("o:<i>", the same lengths) in a redis-server
 *                                  through its protocol, pipelined
 *   pmi_worker onekey-serve NAME TAG
 *                                  serves one-key invocations of NAME through the library's invocation
 *                                  callback: reads the key's object and stores the result "LEN n PARAMS p
 *                                  BY TAG" (p: the parameter bytes, "ok" when they are the test pattern),
 *                                  reported as one success; a missing object is one failure; keys from
 *                                  1,000,000 on are answered 4 seconds late; prints "READY app"
 *   pmi_worker onekey-hang NAME    accepts one-key invocations of NAME and never answers; prints "GOT" when
 *                                  one arrives
 *   pmi_worker onekey NAME I P T   invokes object I of NAME alone with P parameter bytes and timeout T:
 *                                  prints "ONEKEY OK a FAIL b DATA <result>" or "ERR code"
 *   pmi_worker params-serve NAME   evaluates invocations of NAME through the library's invocation callback:
 *                                  each host's keys succeed when the parameter bytes that came behind the
 *                                  request are the length-headed test pattern (u32 length, then the
 *                                  pattern), and fail otherwise; no result is stored; prints "READY app"
 *   pmi_worker invoke-bytes NAME N P T
 *                                  invokes over every object of NAME with P parameter bytes (the
 *                                  length-headed pattern) sent behind the request, timeout T: prints
 *                                  "OK a FAIL b", and "EXACT" when a is N and b is 0, or "ERR code"
 *   pmi_worker owners NAME N      prints, from the daemon's region map, "HOST a.b.c.d n" for every host that
 *                                  masters the partitions of n of the objects 0..N-1 of NAME (in address
 *                                  order) and "NOMASTER n" for the objects whose partition has no master
 *   pmi_worker events NAME KIND    registers for the events of NAME, stores 20 objects that expire in two
 *                                  seconds (KIND expiry) or ask for a write-behind (KIND writebehind),
 *                                  answers each event as handled and prints "EVENTS n" for the distinct
 *                                  objects whose event arrived within 120 seconds
 * Exit status 0 when the command did what it reports. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vesk/climgt.h"
#include "vesk/vesklib.h"
#include "vesk/veskpmi.h"

static int slow_evals = 0;
static const char* gate_file = NULL; /* evaluations wait while it exists */
static int gate_announced = 0;

static uint8_t pattern_byte(uint32_t j) {
    return (uint8_t)(j * 7u + 1u);
}

static int32_t eval_len(const void* data, uint32_t len, const void* params, uint32_t plen, void** res,
                        uint32_t* rlen) {
    const uint8_t* p = (const uint8_t*)params;
    uint32_t j;
    uint64_t* out;
    if (slow_evals) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    if (gate_file != NULL) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        if (__atomic_exchange_n(&gate_announced, 1, __ATOMIC_SEQ_CST) == 0) {
            printf("BUSY\n");
            fflush(stdout);
        }
        while (access(gate_file, F_OK) == 0)
            nanosleep(&ts, NULL);
    }
    for (j = 0; j < plen; j++)
        if (p[j] != pattern_byte(j))
            return 99;
    if (len > 0 && ((const char*)data)[0] == 'X')
        return 7;
    out = (uint64_t*)Veskpmi_malloc(sizeof *out);
    if (out == NULL)
        return 98;
    *out = len;
    *res = out;
    *rlen = sizeof *out;
    return 0;
}

static uint64_t merge_cap = 0; /* 0: none */

static int32_t merge_sum(void* dst, uint32_t dlen, const void* src, uint32_t slen, void** out,
                         uint32_t* olen) {
    uint64_t a, b;
    if (dlen != 8 || slen != 8)
        return 97;
    memcpy(&a, dst, 8);
    memcpy(&b, src, 8);
    if (merge_cap != 0 && a + b > merge_cap)
        return 55;
    a += b;
    memcpy(dst, &a, 8);
    *out = dst;
    *olen = 8;
    return 0;
}

static VESK_OBJKEY key_of(uint32_t app, uint32_t i) {
    VESK_OBJKEY k;
    memset(&k, 0, sizeof k);
    k.app_id = app;
    k.obj_id.u32_comp[0] = i;
    k.obj_id.u32_comp[1] = 0x5EED;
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

static int serve(const char* name) {
    uint32_t app;
    int rc;
    if (!app_of(name, &app))
        return 1;
    if ((rc = Veskpmi_worker_register_eval_func(eval_len, 1, app)) != 1 ||
        (rc = Veskpmi_worker_register_merge_func(merge_sum, 2, app)) != 1 ||
        (rc = Veskpmi_worker_start(app)) != 1) {
        printf("ERR start %d\n", rc);
        return 1;
    }
    printf("READY %u\n", app);
    fflush(stdout);
    for (;;)
        pause();
}

static int load_expiring = 0; /* objects stored with a two-second timeout */

static int load(const char* name, uint32_t n, uint32_t k, uint32_t j) {
    uint32_t app, i;
    VESKLIB_HANDLE h;
    VESKLIB_OBJ_PARAMS_EXT p;
    char buf[128];
    if (!app_of(name, &app))
        return 1;
    h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        printf("ERR open\n");
        return 1;
    }
    memset(buf, 'a', sizeof buf);
    for (i = 0; i < n; i++) {
        int rc;
        if (i % k != j)
            continue;
        buf[0] = (i % 1000 == 7) ? 'X' : 'a';
        if (load_expiring) {
            memset(&p, 0, sizeof p);
            p.timeout = VESKLIB_TIMEOUT_SECONDS(2);
            rc = Vesklib_store_obj_ext(h, 0, buf, (i % 100) + 1, &p, key_of(app, i));
        } else {
            rc = Vesklib_store_obj(h, 0, buf, (i % 100) + 1, 60, key_of(app, i));
        }
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS) {
            printf("ERR store %u %d\n", i, rc);
            return 1;
        }
    }
    printf("OK %u\n", n);
    return 0;
}

static int invoke(const char* name, uint32_t n, uint32_t plen, uint32_t timeout, int singleton) {
    uint32_t app, i, nx = 0;
    uint64_t want = 0, got = 0;
    VESKLIB_HANDLE h;
    VESKPMI_INVOKE_ARGS a;
    uint8_t* params = NULL;
    int rc, exact;
    if (!app_of(name, &app))
        return 1;
    h = Vesklib_open();
    for (i = 0; i < n; i++) {
        if (i % 1000 == 7)
            nx++;
        else
            want += (i % 100) + 1;
    }
    if (plen != 0) {
        params = (uint8_t*)malloc(plen);
        for (i = 0; i < plen; i++)
            params[i] = pattern_byte(i);
    }
    memset(&a, 0, sizeof a);
    a.app_id = app;
    a.func_id_eval = 1;
    a.func_id_merge = 2;
    a.pparams_obj = params;
    a.params_obj_len = plen;
    a.timeout_s = timeout;
    a.use_query_spec = VESKPMI_QUERY_NONE;
    a.use_exceptions = 1;
    if (singleton) {
        VESKPMI_INVOKE_EXT_ARGS e;
        memset(&e, 0, sizeof e);
        e.event_app_id = app;
        e.is_singleton = 1;
        rc = Veskpmi_invoke_ext(h, &a, &e);
    } else {
        rc = Veskpmi_invoke(h, &a);
    }
    free(params);
    if (rc != 1) {
        printf("ERR %d\n", rc);
        return 0;
    }
    if (a.presults_obj_out != NULL && a.results_obj_len_out == 8)
        memcpy(&got, a.presults_obj_out, 8);
    exact =
        got == want && a.num_successful_out == n - nx && a.num_failed_out == nx && a.num_exceptions_out == nx;
    for (i = 0; exact && i < a.num_exceptions_out; i++) {
        const VESKPMI_EXCEPTION* e = &a.pexceptions_out[i];
        exact = e->code == 7 && e->is_eval == 1 && e->key.app_id == app &&
                e->key.obj_id.u32_comp[0] % 1000 == 7 && e->key.obj_id.u32_comp[0] < n;
    }
    printf("SUM %llu OK %u FAIL %u EXC %u%s\n", (unsigned long long)got, a.num_successful_out,
           a.num_failed_out, a.num_exceptions_out, exact ? " EXACT" : "");
    Veskpmi_free(a.presults_obj_out);
    Veskpmi_free(a.pexceptions_out);
    Vesklib_close(h);
    return exact ? 0 : 1;
}

/* An invocation over workers whose merge raises past a cap: the counts, the sum and the exceptions must
 * account for every key exactly once. */
static int invoke_capped(const char* name, uint32_t n, uint32_t timeout) {
    uint32_t app, i, merge_fail = 0;
    uint64_t want = 0, got = 0;
    VESKLIB_HANDLE h;
    VESKPMI_INVOKE_ARGS a;
    uint8_t* seen;
    int rc, exact;
    if (!app_of(name, &app))
        return 1;
    h = Vesklib_open();
    memset(&a, 0, sizeof a);
    a.app_id = app;
    a.func_id_eval = 1;
    a.func_id_merge = 2;
    a.timeout_s = timeout;
    a.use_query_spec = VESKPMI_QUERY_NONE;
    a.use_exceptions = 1;
    rc = Veskpmi_invoke(h, &a);
    if (rc != 1) {
        printf("ERR %d\n", rc);
        return 1;
    }
    if (a.presults_obj_out != NULL && a.results_obj_len_out == 8)
        memcpy(&got, a.presults_obj_out, 8);
    seen = (uint8_t*)calloc(n, 1);
    exact = seen != NULL && a.num_successful_out + a.num_failed_out == n &&
            a.num_exceptions_out == a.num_failed_out;
    for (i = 0; exact && i < a.num_exceptions_out; i++) {
        const VESKPMI_EXCEPTION* e = &a.pexceptions_out[i];
        const uint32_t k = e->key.obj_id.u32_comp[0];
        exact = e->key.app_id == app && k < n && !seen[k] &&
                ((e->code == 7 && e->is_eval == 1 && k % 1000 == 7) || (e->code == 55 && e->is_eval == 0));
        if (exact)
            seen[k] = 1;
        merge_fail += e->code == 55;
    }
    for (i = 0; exact && i < n; i++) {
        exact = seen[i] || i % 1000 != 7;
        if (!seen[i])
            want += (i % 100) + 1;
    }
    exact = exact && got == want;
    printf("SUM %llu OK %u FAIL %u EXC %u MERGEFAIL %u%s\n", (unsigned long long)got, a.num_successful_out,
           a.num_failed_out, a.num_exceptions_out, merge_fail, exact ? " EXACT" : "");
    free(seen);
    Veskpmi_free(a.presults_obj_out);
    Veskpmi_free(a.pexceptions_out);
    Vesklib_close(h);
    return exact ? 0 : 1;
}

/* The invoker's checks, each before anything is sent. */
static int args(void) {
    static const struct {
        const char* name;
        int field; /* what to break */
        int want;
    } cases[] = {
        {"eval id 64", 1, VESKPMI_ERR_BAD_ARGS_FUNC_ID},
        {"merge id 64", 2, VESKPMI_ERR_BAD_ARGS_FUNC_ID},
        {"params pointer without length", 3, VESKPMI_ERR_BAD_ARGS_PARAMS},
        {"query form 3", 4, VESKPMI_ERR_BAD_ARGS_BOOL},
        {"form 1 spec length 327", 5, VESKPMI_ERR_BAD_ARGS_QUERY},
        {"form 1 nine specs", 6, VESKPMI_ERR_BAD_ARGS_QUERY},
        {"form 0 with a pointer", 7, VESKPMI_ERR_BAD_ARGS_QUERY},
        {"use_exceptions 2", 8, VESKPMI_ERR_BAD_ARGS_BOOL},
        {"system application", 9, VESKPMI_ERR_BAD_ARGS_APP_ID},
        {"all applications", 10, VESKLIB_ERR_BAD_ARGS},
    };
    VESKLIB_HANDLE h = Vesklib_open();
    size_t i;
    VESKPMI_QUERY_SPEC qs;
    uint8_t byte = 1;
    memset(&qs, 0, sizeof qs);
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        VESKPMI_INVOKE_ARGS a;
        int rc;
        memset(&a, 0, sizeof a);
        a.app_id = 5;
        a.func_id_eval = 1;
        a.func_id_merge = 2;
        switch (cases[i].field) {
        case 1:
            a.func_id_eval = 64;
            break;
        case 2:
            a.func_id_merge = 64;
            break;
        case 3:
            a.pparams_obj = &byte;
            break;
        case 4:
            a.use_query_spec = 3;
            break;
        case 5:
            a.use_query_spec = 1;
            a.pquery_spec = &qs;
            a.query_spec_len = 327;
            break;
        case 6:
            qs.num_index_specs = 9;
            a.use_query_spec = 1;
            a.pquery_spec = &qs;
            a.query_spec_len = 328;
            break;
        case 7:
            a.pquery_spec = &qs;
            break;
        case 8:
            a.use_exceptions = 2;
            break;
        case 9:
            a.app_id = 0x30000005;
            break;
        case 10:
            a.app_id = 0xFFFFFFFF;
            break;
        }
        rc = Veskpmi_invoke(h, &a);
        qs.num_index_specs = 0;
        if (rc != cases[i].want) {
            printf("ARGS %s: %d, not %d\n", cases[i].name, rc, cases[i].want);
            return 1;
        }
    }
    printf("ARGS OK\n");
    return 0;
}

#define NEVENT_OBJS 20
static uint32_t ev_app = 0;
static uint32_t ev_code = 0;
static volatile uint8_t ev_seen[NEVENT_OBJS];

static int on_event(uint32_t code, VESK_OBJKEY key) {
    uint32_t i = key.obj_id.u32_comp[0];
    if (code == ev_code && key.app_id == ev_app && i < NEVENT_OBJS)
        ev_seen[i] = 1;
    return 1;
}

static int events(const char* name, const char* kind) {
    VESKLIB_HANDLE h;
    uint32_t i, n = 0;
    int rc, t;
    const int write_behind = strcmp(kind, "writebehind") == 0;
    char data[16] = "event";
    if (!app_of(name, &ev_app))
        return 1;
    ev_code = write_behind ? VESKLIB_EVENT_WRITE_BEHIND : 1;
    h = Vesklib_open();
    if ((rc = Vesklib_register_event_cb(on_event)) != 1 ||
        (rc = Vesklib_start_app_event_handling(h, ev_app)) != 1) {
        printf("ERR events %d\n", rc);
        return 1;
    }
    for (i = 0; i < NEVENT_OBJS; i++) {
        VESKLIB_OBJ_PARAMS_EXT p;
        memset(&p, 0, sizeof p);
        if (write_behind) {
            p.timeout = 60;
            p.params_ver = 1;
            p.backstore_mode = 2;
            p.backstore_timeout = 1;
        } else {
            p.timeout = VESKLIB_TIMEOUT_SECONDS(2);
        }
        rc = Vesklib_store_obj_ext(h, 0, data, sizeof data, &p, key_of(ev_app, i));
        if (rc != 1) {
            printf("ERR store %d\n", rc);
            return 1;
        }
    }
    for (t = 0; t < 1200 && n < NEVENT_OBJS; t++) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, NULL);
        for (n = 0, i = 0; i < NEVENT_OBJS; i++)
            n += ev_seen[i];
    }
    printf("EVENTS %u\n", n);
    return n == NEVENT_OBJS ? 0 : 1;
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int time_invoke(const char* name) {
    uint32_t app;
    VESKLIB_HANDLE h;
    VESKPMI_INVOKE_ARGS a;
    uint64_t sum = 0;
    double t0;
    int rc;
    if (!app_of(name, &app))
        return 1;
    h = Vesklib_open();
    memset(&a, 0, sizeof a);
    a.app_id = app;
    a.func_id_eval = 1;
    a.func_id_merge = 2;
    a.timeout_s = 600;
    t0 = now_ms();
    rc = Veskpmi_invoke(h, &a);
    if (rc != 1) {
        printf("ERR %d\n", rc);
        return 1;
    }
    if (a.presults_obj_out != NULL && a.results_obj_len_out == 8)
        memcpy(&sum, a.presults_obj_out, 8);
    printf("MS %.1f SUM %llu\n", now_ms() - t0, (unsigned long long)sum);
    Veskpmi_free(a.presults_obj_out);
    Veskpmi_free(a.pexceptions_out);
    return 0;
}

static int time_read(const char* name, uint32_t n) {
    uint32_t app, i;
    VESKLIB_HANDLE h;
    uint64_t sum = 0;
    char buf[128];
    double t0;
    if (!app_of(name, &app))
        return 1;
    h = Vesklib_open();
    t0 = now_ms();
    for (i = 0; i < n; i++) {
        uint32_t len = 0;
        int rc = Vesklib_read_obj(h, 0, &len, key_of(app, i));
        if (rc != 1 || len > sizeof buf) {
            printf("ERR read %u %d\n", i, rc);
            return 1;
        }
        if (len != 0 && (rc = Vesklib_get_read_data(h, buf, len)) != 1) {
            printf("ERR data %u %d\n", i, rc);
            return 1;
        }
        if (buf[0] != 'X')
            sum += len;
    }
    printf("MS %.1f SUM %llu\n", now_ms() - t0, (unsigned long long)sum);
    return 0;
}

static int redis_load(uint32_t n, const char* port) {
    char cmd[256];
    FILE* p;
    uint32_t i;
    char val[128];
    snprintf(cmd, sizeof cmd, "redis-cli -p %s --pipe > /dev/null", port);
    p = popen(cmd, "w");
    if (p == NULL)
        return 1;
    memset(val, 'a', sizeof val);
    for (i = 0; i < n; i++) {
        char key[32];
        uint32_t len = (i % 100) + 1;
        int kl = snprintf(key, sizeof key, "o:%u", i);
        val[0] = (i % 1000 == 7) ? 'X' : 'a';
        fprintf(p, "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%u\r\n", kl, key, len);
        fwrite(val, 1, len, p);
        fputs("\r\n", p);
    }
    if (pclose(p) != 0)
        return 1;
    printf("OK %u\n", n);
    return 0;
}

static uint32_t onekey_app = 0;
static const char* onekey_tag = "";
static int onekey_hang = 0;

/* The inline parameters of a one-key invocation: *plen bytes into buf (at most cap). */
static int onekey_params(VESKLIB_HANDLE h, const VESKLIB_INVOKE_PARAMS* p, uint8_t* buf, uint32_t cap,
                         uint32_t* plen) {
    uint32_t len = 0;
    *plen = 0;
    if (p->immediate_params != VESKLIB_PARAMS_KEY_IS_POINTER || p->params_key.app_id == 0)
        return 1;
    if (Vesklib_read_obj(h, 0, &len, p->params_key) != 1 || len > cap)
        return 0;
    if (len != 0 && Vesklib_get_read_data(h, buf, len) != 1)
        return 0;
    *plen = len;
    return 1;
}

static int on_one_key(VESKLIB_INVOKE_PARAMS* p) {
    VESK_OBJKEY key;
    VESKLIB_HANDLE h;
    uint8_t params[4096], data[256];
    uint32_t plen = 0, len = 0, j;
    char res[128];
    int rc, pattern = 1;
    if (p->merge_request != VESKLIB_INV_REQ_EVAL_ONE_KEY || p->app_id != onekey_app || p->num_keys != 1)
        return -2;
    if (Vesklib_get_invoke_keys(p->context, &key, 1) != 1)
        return -3;
    if (onekey_hang) {
        printf("GOT\n");
        fflush(stdout);
        return 3;
    }
    h = Vesklib_open();
    if (key.obj_id.u32_comp[0] >= 1000000)
        sleep(4);
    if (!onekey_params(h, p, params, sizeof params, &plen)) {
        Vesklib_complete_invoke(h, p->context, 0, 1);
        Vesklib_close(h);
        return 3;
    }
    for (j = 0; j < plen; j++)
        pattern = pattern && params[j] == pattern_byte(j);
    rc = Vesklib_read_obj(h, 0, &len, key);
    if (rc == 1 && len <= sizeof data && (len == 0 || Vesklib_get_read_data(h, data, len) == 1)) {
        int n = snprintf(res, sizeof res, "LEN %u PARAMS %u%s BY %s", len, plen, pattern ? "ok" : "bad",
                         onekey_tag);
        Vesklib_store_obj(h, 0, res, (uint32_t)n, 0, p->results_key);
        Vesklib_complete_invoke(h, p->context, 1, 0);
    } else {
        Vesklib_complete_invoke(h, p->context, 0, 1);
    }
    Vesklib_close(h);
    return 3;
}

/* The length-headed parameter pattern: the length (u32), then pattern bytes; a copy cut short or run into
 * another's reads as another length. */
static uint8_t* headed_pattern(uint32_t len) {
    uint8_t* p = (uint8_t*)malloc(len);
    uint32_t j;
    if (p == NULL)
        return NULL;
    for (j = 0; j < len; j++)
        p[j] = pattern_byte(j);
    if (len >= 4)
        memcpy(p, &len, 4);
    return p;
}

static int headed_pattern_ok(const uint8_t* p, uint32_t len) {
    uint32_t j, head;
    if (len < 4)
        return 0;
    memcpy(&head, p, 4);
    if (head != len)
        return 0;
    for (j = 4; j < len; j++)
        if (p[j] != pattern_byte(j))
            return 0;
    return 1;
}

static uint32_t params_app = 0;

static int on_params(VESKLIB_INVOKE_PARAMS* p) {
    VESKLIB_HANDLE h;
    uint8_t* params = NULL;
    uint32_t len = 0, n = p->num_keys, ok = 0;
    VESK_OBJKEY key;
    uint32_t i;
    if (p->app_id != params_app)
        return -2;
    h = Vesklib_open();
    if (p->merge_request != VESKLIB_INV_REQ_EVAL) {
        /* No partial results are stored: nothing to merge. */
        Vesklib_complete_invoke(h, p->context, 0, 0);
        Vesklib_close(h);
        return 3;
    }
    if (p->immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER &&
        Vesklib_read_obj(h, 0, &len, p->params_key) == 1 && len > 0 &&
        (params = (uint8_t*)malloc(len)) != NULL && Vesklib_get_read_data(h, params, len) == 1)
        ok = headed_pattern_ok(params, len);
    free(params);
    for (i = 0; i < n; i++)
        if (Vesklib_get_invoke_keys(p->context, &key, 1) != 1)
            break;
    Vesklib_complete_invoke(h, p->context, ok ? n : 0, ok ? 0 : n);
    Vesklib_close(h);
    return 3;
}

static int params_serve(const char* name) {
    VESKLIB_HANDLE h;
    int rc;
    if (!app_of(name, &params_app))
        return 1;
    h = Vesklib_open();
    if ((rc = Vesklib_register_invoke_cb(on_params)) != 1 ||
        (rc = Vesklib_register_event_cb(on_event)) != 1 ||
        (rc = Vesklib_start_app_event_handling(h, params_app)) != 1) {
        printf("ERR start %d\n", rc);
        return 1;
    }
    printf("READY %u\n", params_app);
    fflush(stdout);
    for (;;)
        pause();
}

static int invoke_bytes(const char* name, uint32_t n, uint32_t plen, uint32_t timeout) {
    VESK_INDEX_HDR q;
    VESK_INVOKE_RESULT res;
    VESKLIB_HANDLE h;
    uint8_t* params;
    uint32_t app, len = 0;
    int rc;
    if (!app_of(name, &app))
        return 1;
    params = headed_pattern(plen);
    h = Vesklib_open();
    memset(&q, 0, sizeof q);
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = app;
    q.invoke_op = 1;
    q.timeout_s = timeout;
    q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    memcpy((uint8_t*)&q.params_key, &plen, sizeof plen);
    memcpy((uint8_t*)&q.params_key + 24, &params, sizeof params);
    rc = Vesklib_invoke(h, 0, &q, sizeof q, &len);
    free(params);
    if (rc != 1) {
        printf("ERR %d\n", rc);
        return 1;
    }
    if (len != sizeof res || Vesklib_get_read_data(h, &res, sizeof res) != 1) {
        printf("ERR reply %u\n", len);
        return 1;
    }
    printf("OK %u FAIL %u%s\n", res.num_successful, res.num_failed,
           res.num_successful == n && res.num_failed == 0 ? " EXACT" : "");
    Vesklib_close(h);
    return 0;
}

/* Which host masters each of objects 0..N-1 of NAME, as the daemon's region map tells: the keys that an
 * invocation evaluates at each host while no partition moves. */
static int owners(const char* name, uint32_t n) {
    static MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    uint32_t host[MGTI_MAX_NPART], count[MGTI_MAX_NPART];
    uint32_t app, i, j, nhosts = 0, nomaster = 0;
    if (!app_of(name, &app))
        return 1;
    if (Climgt_init() != 1 || Climgt_get_hmp_status(map) != 1) {
        printf("ERR map\n");
        return 1;
    }
    for (i = 0; i < n; i++) {
        const uint32_t master = map[Vesklib_get_partno(key_of(app, i)) % MGTI_MAX_NPART].master;
        if (master == 0) {
            nomaster++;
            continue;
        }
        for (j = 0; j < nhosts && host[j] != master; j++)
            ;
        if (j == nhosts) {
            host[nhosts] = master;
            count[nhosts++] = 0;
        }
        count[j]++;
    }
    for (i = 0; i < nhosts; i++) /* address order: a few hosts */
        for (j = i + 1; j < nhosts; j++)
            if (host[j] < host[i]) {
                uint32_t t = host[i];
                host[i] = host[j];
                host[j] = t;
                t = count[i];
                count[i] = count[j];
                count[j] = t;
            }
    for (i = 0; i < nhosts; i++)
        printf("HOST %u.%u.%u.%u %u\n", host[i] >> 24, (host[i] >> 16) & 0xFF, (host[i] >> 8) & 0xFF,
               host[i] & 0xFF, count[i]);
    if (nomaster != 0)
        printf("NOMASTER %u\n", nomaster);
    return 0;
}

static int onekey_serve(const char* name, const char* tag, int hang) {
    VESKLIB_HANDLE h;
    int rc;
    if (!app_of(name, &onekey_app))
        return 1;
    onekey_tag = tag;
    onekey_hang = hang;
    h = Vesklib_open();
    /* The event connection is registered with the event callback; invocations come through it too. */
    if ((rc = Vesklib_register_invoke_cb(on_one_key)) != 1 ||
        (rc = Vesklib_register_event_cb(on_event)) != 1 ||
        (rc = Vesklib_start_app_event_handling(h, onekey_app)) != 1) {
        printf("ERR start %d\n", rc);
        return 1;
    }
    printf("READY %u\n", onekey_app);
    fflush(stdout);
    for (;;)
        pause();
}

static int onekey(const char* name, uint32_t i, uint32_t plen, uint32_t timeout) {
    struct {
        VESK_INDEX_HDR q;
        VESK_OBJKEY key;
    } r;
    uint32_t app, len = 0, j;
    uint8_t* params = NULL;
    uint8_t reply[4096];
    VESK_INVOKE_RESULT res;
    VESKLIB_HANDLE h;
    int rc;
    if (!app_of(name, &app))
        return 1;
    h = Vesklib_open();
    memset(&r, 0, sizeof r);
    r.q.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    r.q.app_id = app;
    r.q.num_index = 1;
    r.q.invoke_op = 1;
    r.q.timeout_s = timeout;
    r.q.mode_ext = 2;
    r.key = key_of(app, i);
    if (plen != 0) {
        params = (uint8_t*)malloc(plen);
        for (j = 0; j < plen; j++)
            params[j] = pattern_byte(j);
        r.q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
        memcpy((uint8_t*)&r.q.params_key, &plen, sizeof plen);
        memcpy((uint8_t*)&r.q.params_key + 24, &params, sizeof params);
    }
    rc = Vesklib_invoke(h, 0, &r.q, sizeof r, &len);
    free(params);
    if (rc != 1) {
        printf("ERR %d\n", rc);
        return 0;
    }
    if (len < sizeof res || len > sizeof reply || Vesklib_get_read_data(h, reply, len) != 1) {
        printf("ERR reply %u\n", len);
        return 1;
    }
    memcpy(&res, reply, sizeof res);
    printf("ONEKEY OK %u FAIL %u DATA %.*s\n", res.num_successful, res.num_failed, (int)(len - sizeof res),
           (const char*)reply + sizeof res);
    Vesklib_close(h);
    return res.reserved == VESKLIB_INDEX_OP_INVOKE_ONE_KEY ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "owners") == 0)
        return owners(argv[2], (uint32_t)atoi(argv[3]));
    if (argc >= 3 && strcmp(argv[1], "params-serve") == 0)
        return params_serve(argv[2]);
    if (argc >= 6 && strcmp(argv[1], "invoke-bytes") == 0)
        return invoke_bytes(argv[2], (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]),
                            (uint32_t)atoi(argv[5]));
    if (argc >= 4 && strcmp(argv[1], "onekey-serve") == 0)
        return onekey_serve(argv[2], argv[3], 0);
    if (argc >= 3 && strcmp(argv[1], "onekey-hang") == 0)
        return onekey_serve(argv[2], "", 1);
    if (argc >= 6 && strcmp(argv[1], "onekey") == 0)
        return onekey(argv[2], (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]));
    if (argc >= 3 && strcmp(argv[1], "time-invoke") == 0)
        return time_invoke(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "time-read") == 0)
        return time_read(argv[2], (uint32_t)atoi(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "redis-load") == 0)
        return redis_load((uint32_t)atoi(argv[2]), argv[3]);
    if (argc >= 4 && strcmp(argv[1], "events") == 0)
        return events(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "serve") == 0)
        return serve(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "slow") == 0) {
        slow_evals = 1;
        return serve(argv[2]);
    }
    if (argc >= 4 && strcmp(argv[1], "gate") == 0) {
        gate_file = argv[3];
        return serve(argv[2]);
    }
    if (argc >= 4 && strcmp(argv[1], "capped") == 0) {
        merge_cap = (uint64_t)strtoull(argv[3], NULL, 10);
        return serve(argv[2]);
    }
    if (argc >= 5 && strcmp(argv[1], "invoke-capped") == 0)
        return invoke_capped(argv[2], (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]));
    if (argc >= 6 && strcmp(argv[1], "load") == 0)
        return load(argv[2], (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]));
    if (argc >= 4 && strcmp(argv[1], "load") == 0)
        return load(argv[2], (uint32_t)atoi(argv[3]), 1, 0);
    if (argc >= 4 && strcmp(argv[1], "load-expiring") == 0) {
        load_expiring = 1;
        return load(argv[2], (uint32_t)atoi(argv[3]), 1, 0);
    }
    if (argc >= 6 && strcmp(argv[1], "invoke") == 0)
        return invoke(argv[2], (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]),
                      argc >= 7 && strcmp(argv[6], "singleton") == 0);
    if (argc >= 2 && strcmp(argv[1], "args") == 0)
        return args();
    fprintf(stderr, "usage: pmi_worker serve|slow|load|invoke|args ...\n");
    return 2;
}
