// storlib remote-store handles: the calls through which the daemon replicates objects to stores at other
// sites and reads objects from them. Needs only the public formats, so that the object store can use it
// without the client library's inner headers. Not exported from the shared library.
#pragma once

#include <cstdint>

#include "common/sys_common.h"
#include "vesk/mgti.h"
#include "vesk/vesklib.h"

struct PROT_RCVMSG;

// A remote-store handle: the index (0 to 44) of one of the process's remote-store descriptors.
typedef uint32_t VESKLIB_REMHDL;
inline constexpr VESKLIB_REMHDL VESKLIB_NULL_REMHDL = 0xFFFFFFFFu;

// Option flags of the replication requests.
inline constexpr ULONG VESKLIB_REPL_AWAIT_REPLY = 0x2;     // a write or remove waits for the store's answer
inline constexpr ULONG VESKLIB_REPL_LOCAL_NAME = 0x4;      // a write carries the local store's name
inline constexpr ULONG VESKLIB_REPL_LOCAL_NAME_2 = 0x8;    // the same, without marking the header
inline constexpr ULONG VESKLIB_READ_REPL_LOCAL_NAME = 0x1; // a read that must carry the local store's name
inline constexpr ULONG VESKLIB_READ_REPL_REQ_TAKEOVER = 0x8;

// Opens a remote store on the record's gateways (or those of the store-access descriptor's provider): the
// handle, or -1.
int Vesklib_open_remhdl(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc);
int Vesklib_get_num_gateways(VESKLIB_REMHDL h);
int Vesklib_close_remhdl(VESKLIB_REMHDL h);

// Replication write (request types 1 to 4): 1, 2 when sent after a fail-over, or a negative result code.
int Vesklib_repl_data(VESKLIB_REMHDL h, const void* data, const void* props, ULONG data_len, ULONG props_len,
                      const VESKLIB_OBJ_PARAMS_EXT* params, VESK_OBJKEY key, const VESK_OBJ_METADATA* meta,
                      const char* store_list, ULONG store_list_len, const void* kstr, ULONG kstr_len,
                      ULONG type, ULONG flags);
// The same, with the data and properties sent straight from the frames of a received peer message.
int Vesklib_repl_buflist(VESKLIB_REMHDL h, PROT_RCVMSG* frames, ULONG data_len, ULONG props_len,
                         const VESKLIB_OBJ_PARAMS_EXT* params, VESK_OBJKEY key, const VESK_OBJ_METADATA* meta,
                         const char* store_list, ULONG store_list_len, const void* kstr, ULONG kstr_len,
                         ULONG type, ULONG flags);
int Vesklib_repl_remove(VESKLIB_REMHDL h, ULONG flags, ULONG notify, VESK_OBJKEY key);
// Replicated read: 1, 2 (taken over), or a negative result code; announced data stays pending on the store.
int Vesklib_repl_read(VESKLIB_REMHDL h, ULONG* pdata_len, ULONG* pprops_len, ULONG* pthird_len, ULONG mode,
                      ULONG* pversion, VESK_OBJKEY key, ULONG flags);
int Vesklib_repl_get_read_data(VESKLIB_REMHDL h, void* buf, ULONG len);
int Vesklib_repl_flush_read_data(VESKLIB_REMHDL h);
int Vesklib_reconnect_remstore(VESKLIB_REMHDL h);
int Vesklib_populate_remstore(VESKLIB_REMHDL h, MGTI_REM_INFO* prec);

// 1, or -106 for an empty name, "NULL" or a name longer than 79 characters (the earlier name stays).
extern "C" int Vesklib_repl_set_local_name(const char* name);

// Whether a timeout word is one the client protocol can carry.
bool Vesklib_timeout_valid(ULONG word);
