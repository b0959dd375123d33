// storlib remote stores: the store access providers that name the gateways of a store in a cloud, the
// remote-store handles through which the daemon replicates objects to stores at other sites and reads
// objects from them, and the process-wide switches they share (256-bit keys, the local store's name).
// These are the daemon's interface to other stores; they are not exported from the shared library.
#pragma once

#include <string_view>

#include "client/storlib_gwy.h"
#include "client/storlib_provrun.h"
#include "client/storlib_remapi.h"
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

// The descriptor at an index of the table (in use or not), or null when none was ever made there.
VESKLIB_REMDSC* Vesklib_remdsc_at(ULONG index);

extern "C" void Vesklib_use_large_keys(void);
// Prints the remote client's gateways and their connection slots to standard output.
extern "C" void Vesklib_show_remcli_chan(void);

// Remote-store handles: storlib_remapi.h. The opening behind Vesklib_open_remhdl, also of the library's own
// descriptor in the remote-client mode (given).
int Vesklib_open_remhdl_int(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* given,
                            ULONG timing_factor);
// Fetches the gateway list, beginning with gateway start (256: gateway 0). 1 or -104. Caller holds pd->lock.
int Vesklib_rem_get_gateways(VESKLIB_REMDSC* pd, ULONG start);
