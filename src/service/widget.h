// widget: evaluation of widgets (aggregations by group, queries of rows, the deployment's statistics) on the
// JSON state of stored objects, the merge of two partial results and the short history of a stored
// aggregation result. Every JSON document the request service builds or parses is held by a pooled
// descriptor (WID_DESCR) that has exactly one owner at a time.
//
// Documents handed to Widget_eval / Widget_merge / Widget_add_result come from objects that clients can
// write (specifications, stored partial results, stored histories): a document of the wrong shape is a
// failed evaluation, merge or history step (a negative code, traced), never a failure of the process.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "common/sys_util.h"

#define WID_DESCR_CODE 0xA5A52001u
#define WID_JSON_TYPE 0xFFFFFFFFu // result length: the pointer is a WID_DESCR
#define WID_STATEOBJ_PREFIX_SZ 8u // bytes before the JSON text of an instance state object
#define WID_MAX_RESULTS 5u        // data points kept in a stored history
#define WID_SIMSTAT_MAX 3u        // 0 Unknown, 1 Running, 2 Stopped, 3 Paused
#define WID_TEXT_MAX 256u         // names and values kept of a specification's text members
#define WID_OP_TEXT_MAX 16u       // operator texts kept
#define WID_DEFAULT_ROW_LIMIT 100000u

#define WID_SYS_STATS_NAME "__orvellan_system_statistics"

#define WID_ORIGIN_POOL 321u
#define WID_ORIGIN_HISTORY 320u

struct WID_DESCR {
    LINK link;
    ULONG code;      // WID_DESCR_CODE
    ULONG ref_count; // 0 while pooled, 1 while held
    json_t* jsonp;   // none while pooled
};

struct WID_SYS_STATS {
    double cpuUtilization;
    double memoryInUseMb;
    double averageMessageSize;
    double messagesPerSecond;
    uint64_t totalInstances;
    uint64_t activeInstances;
    uint64_t activeMessages;
    uint64_t numDigitalTwins;
    ULONG simstat;
};

// The pool (queue 2001). Called once before any other widget operation; later calls do nothing.
void Widget_init();

// Descriptor wrappers: each checks its descriptor (code, one holder, a document) and calls the JSON
// library's operation of the same name.
WID_DESCR* Widget_descr_wrap(json_t* v);
WID_DESCR* jwid_object();
WID_DESCR* jwid_array();
WID_DESCR* jwid_loadb(const char* text, size_t len, size_t flags, json_error_t* err);
size_t jwid_dumpb(WID_DESCR* pwd, char* buf, size_t size, size_t flags);
json_t* jwid_object_get(WID_DESCR* pwd, const char* name);
int jwid_object_set_new(WID_DESCR* pwd, const char* name, json_t* v);
int jwid_array_append_new(WID_DESCR* pwd, json_t* v);
void jwid_decref(WID_DESCR* pwd);
// Descriptors taken from the pool and not yet given back (for tests and traces).
ULONG Widget_descr_held();

// Evaluates the widget spec (a WID_DESCR with spec_len WID_JSON_TYPE) on one object's data and adds the
// outcome to the running result (*(WID_DESCR**)ppresult, *presult_len): none/0 before the first object,
// then a document with WID_JSON_TYPE. 1 or a negative code. The signature is the store's per-object
// evaluation callback.
int Widget_eval(void* ppresult, ULONG* presult_len, const void* data, ULONG data_len, const void* spec,
                ULONG spec_len);
// Merges the document result2 into *ppresult (both WID_JSON_TYPE). result2 stays the caller's.
int Widget_merge(void* ppresult, ULONG* presult_len, const void* result2, ULONG result2_len);
// Appends the single data point of the result text result2 to the stored history text *ppresult (a
// Sys_malloc block of *presult_len bytes); keeps the latest WID_MAX_RESULTS points. On success the block
// may have been reallocated; on failure it is unchanged.
int Widget_add_result(char** ppresult, ULONG* presult_len, const char* result2, ULONG result2_len);
// A default statistics document (one twin, every count 0).
int Widget_sys_gen_default_stats(WID_DESCR** ppresult);
void Widget_set_sim_status(ULONG status);
// The evaluation of a filter ("where") of a specification on a state document: 1 with *matches, or a
// negative code.
int Widget_eval_where(json_t* spec, json_t* state, int* matches);
int Widget_aggregate(double* value, uint64_t* count, uint64_t n, int op, double x);
int Widget_aggr_op_code(const char* text);
int Widget_sys_extract(json_t* doc, WID_SYS_STATS* rec);
// Self-test: one million evaluations and merges of a fixed sample; traces its failures.
void Widget_test();
