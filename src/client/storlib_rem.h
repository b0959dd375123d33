// storlib remote stores: the store access providers that name the gateways of a store in a cloud, the
// remote-store handles through which the daemon replicates objects to stores at other sites and reads
// objects from them, and the process-wide switches they share (256-bit keys, the local store's name).
// These are the daemon's interface to other stores; they are not exported from the shared library.
#pragma once

#include <string_view>

#include "client/storlib_gwy.h"
#include "client/storlib_provrun.h"
#include "common/mgt_params.h"

struct PROT_RCVMSG;

// ---------------------------------------------------------------------------------------------------------
// Store access providers
// ---------------------------------------------------------------------------------------------------------

// The Azure provider, when named as a public store's program, reaches the store through its public VIP.
inline constexpr const char* VESKLIB_AZURE_ADAPTER = "vesk_azure_adapter.exe";

// Fills the record's gateway list from the provider of the store-access descriptor pacc, and sets the
// connection settings of the remote-store descriptor pd (TLS, address choice, effective address). 1, or -1
// on any failure (the record keeps what was filled). With no record (prec null), the remote-client mode of
// start-up: the provider is the first selected one of the client parameters pcli, the record is their
// remote-client access record, and pd the library's own descriptor.
int Vesklib_setup_selected_store(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* pd,
                                 MGTI_CLI_INFO* pcli = nullptr);

// ---------------------------------------------------------------------------------------------------------
// Remote stores and site replication
// ---------------------------------------------------------------------------------------------------------

// A remote-store handle: the index (0 to 44) of one of the process's remote-store descriptors.
typedef uint32_t VESKLIB_REMHDL;
inline constexpr VESKLIB_REMHDL VESKLIB_NULL_REMHDL = 0xFFFFFFFFu;

// Option flags of the replication requests.
inline constexpr ULONG VESKLIB_REPL_AWAIT_REPLY = 0x2;     // a write or remove waits for the store's answer
inline constexpr ULONG VESKLIB_REPL_LOCAL_NAME = 0x4;      // a write carries the local store's name
inline constexpr ULONG VESKLIB_REPL_LOCAL_NAME_2 = 0x8;    // the same, without marking the header
inline constexpr ULONG VESKLIB_READ_REPL_LOCAL_NAME = 0x1; // a read that must carry the local store's name
inline constexpr ULONG VESKLIB_READ_REPL_REQ_TAKEOVER = 0x8;

// The descriptor at an index of the table (in use or not), or null when none was ever made there.
VESKLIB_REMDSC* Vesklib_remdsc_at(ULONG index);

extern "C" void Vesklib_use_large_keys(void);
// 1, or -106 for an empty name, "NULL" or a name longer than 79 characters (the earlier name stays).
extern "C" int Vesklib_repl_set_local_name(const char* name);
// Prints the remote client's gateways and their connection slots to standard output.
extern "C" void Vesklib_show_remcli_chan(void);

// Opens a remote store on the record's gateways (or those of the store-access descriptor's provider): the
// handle, or -1.
int Vesklib_open_remhdl(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc);
// The opening behind it, also of the library's own descriptor in the remote-client mode (given).
int Vesklib_open_remhdl_int(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* given,
                            ULONG timing_factor);
// Fetches the gateway list, beginning with gateway start (256: gateway 0). 1 or -104. Caller holds pd->lock.
int Vesklib_rem_get_gateways(VESKLIB_REMDSC* pd, ULONG start);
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
