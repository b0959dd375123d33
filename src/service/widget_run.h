// widget_run: what the daemon takes from client-written objects to run widgets, checked before use: the
// server invocation key list object (the keys of the deployed widget specifications) and the members of a
// widget specification that say how to run it and where its results go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/filt_keylist.h"
#include "vesk/vesklib.h"

#define FILT_SVRPMI_LIST_CODE 0xA5A50715u
#define FILT_SVRPMI_LIST_APP 0x30000000u
#define FILT_SVRPMI_LIST_MARK 0xBDBD2425u
#define FILT_WID_MAX_SPEC (1u << 20)     // longest widget specification run
#define FILT_WID_MAX_RESULT (256u << 20) // longest partial or merged result taken
#define FILT_WID_MAX_EXPORTS 64u         // export targets of one widget
#define FILT_WID_MAX_LIST_KEYS 100000u   // keys of the server invocation key list
#define FILT_WID_NAME_MAX 120u           // model and export target names kept

#define FILT_WID_APP_WIDGETS "__orvellan_widgets"
#define FILT_WID_APP_DATA "__orvellan_widget_data"
#define FILT_WID_APP_QUERY "__orvellan_query_results"
#define FILT_WID_APP_STATS "__orvellan_system_statistics"
#define FILT_WID_APP_TWIN_STATS "__orvellan_twin_statistics"
#define FILT_WID_APP_EXPORT "__orvellan_export_data_"
#define FILT_WID_SVR_GRID "__orvellan_svr_inv_IG"

// The key of the server invocation key list object.
VESK_OBJKEY Filt_svrpmi_list_key();
bool Filt_is_svrpmi_list_key(const VESK_OBJKEY& k);
// Keys are one entry of the list when application and object id are equal, and the extended id too when the
// keys use it (flag 0x2); keys that differ in that flag are different entries.
bool Filt_svrpmi_key_equal(const VESK_OBJKEY& a, const VESK_OBJKEY& b);

// Checks the bytes of a key list object and collects its keys. A valid list is at least 48 bytes, 8 plus a
// multiple of 40, with a count that fits and no null key.
Filt_keylist_check Filt_svrpmi_list_parse(const void* data, size_t len, std::vector<VESK_OBJKEY>* keys);
std::vector<uint8_t> Filt_svrpmi_list_build(const std::vector<VESK_OBJKEY>& keys);

// How to run one widget, from its specification's text.
enum class Filt_wid_kind { aggregation, query, statistics };
struct Filt_wid_run {
    int code = 1; // 1, or -3 not JSON, -4 no name, -5 no model name
    Filt_wid_kind kind = Filt_wid_kind::aggregation;
    std::string name;  // the widget's (or query's) name, the result object's name
    std::string model; // the application whose objects are evaluated
    std::vector<std::string> exports;
    unsigned skipped_exports = 0; // targets that are not text, or beyond FILT_WID_MAX_EXPORTS
};
Filt_wid_run Filt_wid_run_plan(const void* text, size_t len);
