// storlib remote stores: the store access providers that name the gateways of a store in a cloud, the
// remote-store handles through which the daemon replicates objects to stores at other sites and reads
// objects from them, and the process-wide switches they share (256-bit keys, the local store's name).
// These are the daemon's interface to other stores; they are not exported from the shared library.
#pragma once

#include <string_view>

#include "client/storlib_gwy.h"
#include "common/mgt_params.h"

struct PROT_RCVMSG;

// ---------------------------------------------------------------------------------------------------------
// Store access providers
// ---------------------------------------------------------------------------------------------------------

// Time a provider program may run before it is stopped; its gateways are then not used.
inline constexpr ULONG VESKLIB_PROVIDER_TIME_MS = 30000;
// Characters of a provider's output line that count (the rest of a longer line is dropped).
inline constexpr size_t VESKLIB_PROVIDER_LINE_MAX = 127;
// The longest command line a provider may be given (program path and arguments, blank-separated).
inline constexpr size_t VESKLIB_PROVIDER_CMD_MAX = 10239;
// The Azure provider, when named as a public store's program, reaches the store through its public VIP.
inline constexpr const char* VESKLIB_AZURE_ADAPTER = "vesk_azure_adapter.exe";

// One gateway line of a provider: six fields, ports in decimal, addresses in dotted form. A field that is
// not a port (1 to 65535) or an address reads as 0.
struct VESKLIB_PROV_GWY {
    ULONG secure_mgt_port;
    COMM_HOST_ID public_addr;
    ULONG secure_svr_port;
    ULONG mgt_port;
    COMM_HOST_ID private_addr;
    ULONG svr_port;
};

enum class Vesklib_prov_line {
    kSkip,    // shorter than 2 characters
    kError,   // begins with a letter: the provider's error message
    kUnknown, // begins with anything else that is not a digit
    kShort,   // fewer than six fields: ends the output
    kGateway, // six fields in *out
};

// Reads one line of a provider's output (without its line end; only the first 127 characters count).
Vesklib_prov_line Vesklib_provider_parse_line(std::string_view line, VESKLIB_PROV_GWY* out);

// Fills the record's gateway list from the provider of the store-access descriptor pacc, and sets the
// connection settings of the remote-store descriptor pd (TLS, address choice, effective address). 1, or -1
// on any failure (the record keeps what was filled). With no record (prec null), the remote-client mode of
// start-up: the provider is the first selected one of the client parameters pcli, the record is their
// remote-client access record, and pd the library's own descriptor.
int Vesklib_setup_selected_store(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* pd,
                                 MGTI_CLI_INFO* pcli = nullptr);
