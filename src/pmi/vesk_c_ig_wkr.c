/* vesk_c_ig_wkr: the C worker of an invocation grid. The daemon of each host starts it with the grid id as
 * its only argument (the last one is taken, so that it can also be run by hand with a program name first);
 * it connects to the daemon's service port, registers as the grid's worker and evaluates the grid's
 * invocations until the grid stops or the daemon goes away, then ends.
 *
 * Its evaluations are the store's built-in figures over the objects an invocation selects, for any
 * application:
 *   function 1  the object's data length (u64)
 *   function 2  one per object (u64), that is the number of objects
 *   merge 0     the sum (u64)
 * Exit status: 0 when the grid stopped or the daemon went away, 1 for a bad grid id, 2 when the worker
 * could not register. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesk/vesklib.h"
#include "vesk/veskpmi.h"

enum { FN_SUM = 0, FN_LENGTH = 1, FN_COUNT = 2 };

static int32_t result_u64(uint64_t v, void** res, uint32_t* rlen) {
    uint64_t* out = (uint64_t*)Veskpmi_malloc(sizeof *out);
    if (out == NULL)
        return 98;
    *out = v;
    *res = out;
    *rlen = sizeof *out;
    return 0;
}

static int32_t eval_length(const void* data, uint32_t len, const void* params, uint32_t plen, void** res,
                           uint32_t* rlen) {
    (void)data;
    (void)params;
    (void)plen;
    return result_u64(len, res, rlen);
}

static int32_t eval_count(const void* data, uint32_t len, const void* params, uint32_t plen, void** res,
                          uint32_t* rlen) {
    (void)data;
    (void)len;
    (void)params;
    (void)plen;
    return result_u64(1, res, rlen);
}

static int32_t merge_sum(void* dst, uint32_t dlen, const void* src, uint32_t slen, void** out,
                         uint32_t* olen) {
    uint64_t a, b;
    if (dlen != sizeof a || slen != sizeof b)
        return 97;
    memcpy(&a, dst, sizeof a);
    memcpy(&b, src, sizeof b);
    a += b;
    memcpy(dst, &a, sizeof a);
    *out = dst;
    *olen = sizeof a;
    return 0;
}

/* The grid id as the daemon writes it ("%d": a grid id above 2^31 comes negative) or as a plain unsigned
 * number. 0 for anything else. */
static uint32_t parse_grid_id(const char* s) {
    char* end = NULL;
    long long v;
    if (s == NULL || *s == '\0' || (*s != '-' && (*s < '0' || *s > '9')))
        return 0;
    errno = 0;
    v = strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < INT32_MIN || v > (long long)UINT32_MAX)
        return 0;
    return (uint32_t)v;
}

int main(int argc, char** argv) {
    uint32_t grid_id;
    int rc;
    if (argc < 1 || (grid_id = parse_grid_id(argv[argc - 1])) == 0) {
        fprintf(stderr, "vesk_c_ig_wkr: usage: vesk_c_ig_wkr <grid id>\n");
        return 1;
    }
    if ((rc = Veskpmi_worker_register_eval_func(eval_length, FN_LENGTH, VESKPMI_ALL_APP_IDS)) != 1 ||
        (rc = Veskpmi_worker_register_eval_func(eval_count, FN_COUNT, VESKPMI_ALL_APP_IDS)) != 1 ||
        (rc = Veskpmi_worker_register_merge_func(merge_sum, FN_SUM, 0)) != 1) {
        fprintf(stderr, "vesk_c_ig_wkr: cannot register the functions (%d)\n", rc);
        return 2;
    }
    rc = Veskpmi_worker_run_ig(grid_id, MGTI_IG_TYPE_C);
    if (rc != 1) {
        fprintf(stderr, "vesk_c_ig_wkr: cannot serve invocation grid %u (%d)\n", grid_id, rc);
        return 2;
    }
    return 0;
}
