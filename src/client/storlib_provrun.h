// storlib provider runner: running a store access provider program (the outside program that names the
// gateways of a store in a cloud) and reading its output lines. It is shared by the client library and the
// management library, so that every provider run is the same safe one: the program is a bare file name in the
// installation directory, started without a shell with its parameters as separate arguments exactly as
// configured, its output is read for a limited time before it is stopped, and the traces that show its
// arguments replace every provider parameter and the service-account token with a placeholder.
#pragma once

#include <functional>
#include <string_view>

#include "common/comm.h"
#include "common/mgt_params.h"

// Time a provider program may run before it is stopped; its gateways are then not used.
inline constexpr ULONG VESKLIB_PROVIDER_TIME_MS = 30000;
// Characters of a provider's output line that count (the rest of a longer line is dropped).
inline constexpr size_t VESKLIB_PROVIDER_LINE_MAX = 127;
// The longest command line a provider may be given (program path and arguments, blank-separated).
inline constexpr size_t VESKLIB_PROVIDER_CMD_MAX = 10239;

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

// The same, for a reader of gateways: an error message or an unknown answer of the provider is traced with
// prefix ("VESK client lib", "VESK mgt lib") before it is returned.
Vesklib_prov_line Vesklib_provider_read_line(std::string_view line, const char* prefix,
                                             VESKLIB_PROV_GWY* out);

// The same, for a reader that takes at most MGTI_OLD_MAX_REM_GATEWAYS gateways and has taken ntaken: once
// that many are taken (traced once, *full set) the rest of the output reads as kSkip.
Vesklib_prov_line Vesklib_provider_read_gateway(std::string_view line, const char* prefix, ULONG ntaken,
                                                bool* full, VESKLIB_PROV_GWY* out);

// What a gateway line gives a reader of a private or a public store over plain or secure ports.
struct VESKLIB_PROV_PICK {
    ULONG mgt_port;
    ULONG svr_port;
    COMM_HOST_ID addr;
};
// Picks the ports and the address of the line for such a reader of the store named store: true, or false
// (traced with prefix; the line is ignored) when one of them is 0.
bool Vesklib_provider_pick(const VESKLIB_PROV_GWY& g, bool priv, bool secure, const char* prefix,
                           const char* store, VESKLIB_PROV_PICK* out);

// Runs the provider of the store-access descriptor pacc with "read_gateways" and hands each output line
// (without its line end, cut to the characters that count) to take, which returns false to stop the reading.
// prefix begins the trace lines ("VESK client lib", "VESK mgt lib"). 1 when the output was read to its end or
// take stopped it; 0 (traced) when it gave no complete answer within time_ms (it is then stopped); -1
// (traced) when there is no usable program or it cannot be started. The program's exit status is traced, not
// judged.
int Vesklib_provider_run(const MGTI_STORE_ACC* pacc, ULONG time_ms, const char* prefix,
                         const std::function<bool(std::string_view)>& take);
