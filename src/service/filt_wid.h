// filt_wid: deployed widgets on this host. The server invocation key list object names the widget
// specifications to run; the daemons change it (under its object lock) when clients store or remove a
// specification, and every host installs a copy. The widget invoker thread runs, every few seconds, the
// listed widgets whose keys this host masters on the server invocation grid (filt_svrinv.cpp) and stores
// their results, histories and exports.
#pragma once

#include <vector>

#include "service/filt.h"
#include "service/widget_run.h"

// After a client's successful put, respectively remove, of a widget specification: the key joins, or
// leaves, the list; every host reloads it. Failures are traced; the list then stays as it was.
void Filt_svrpmi_keylist_add(FILT_STATE* pfilt, const VESK_OBJKEY& key);
void Filt_svrpmi_keylist_remove(FILT_STATE* pfilt, const VESK_OBJKEY& key);
// Reads the list object and installs it: 1 when installed (or there is none), 0 when the store could not
// be read.
int Filt_load_svrpmi_keylist(FILT_STATE* pfilt);
// The same on a thread of its own (the reload request of another host).
void Filt_load_svrpmi_keylist_async(FILT_STATE* pfilt);
// The installed list (empty when none) and its version.
std::vector<VESK_OBJKEY> Filt_svrpmi_keylist(FILT_STATE* pfilt, uint64_t* pversion);

// The widget invoker thread (once per process; Filt_start_server of a serving daemon).
void Filt_widget_invoker_start(FILT_STATE* pfilt);
// Runs one widget through the handle: 1 or a negative code.
int Filt_run_widget(FILT_STATE* pfilt, VESKLIB_HANDLE h, const VESK_OBJKEY& key);

// The server invocation grid (filt_svrinv.cpp): its slot workers and handler, started by Filt_init, and its
// registration as the grid's one worker on this host.
void Filt_svrinv_start(FILT_STATE* pfilt);
void Filt_svrinv_start_handler(FILT_STATE* pfilt);
void Filt_svrinv_register(FILT_STATE* pfilt);
