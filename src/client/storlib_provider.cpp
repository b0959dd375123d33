// storlib store access providers: a store in a cloud names its gateways through an outside program, which
// the library runs with the argument "read_gateways" and whose output lines (six fields each) become the
// store's gateway list. The program runs through the provider runner (storlib_provrun.h): without a shell,
// from the installation directory only, with its arguments as a vector, stopped when it outlives its time,
// and credentials among its arguments never reach a trace.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/storlib_rem.h"

namespace {

// ---------------------------------------------------------------------------------------------------------
// Turning the output into gateways
// ---------------------------------------------------------------------------------------------------------

// One run: the record and descriptor the output fills, and how it reads the lines.
struct ProviderRun {
    MGTI_REM_INFO* rec;
    VESKLIB_REMDSC* pd;
    MGTI_CLI_INFO* pcli; // the client parameters in the remote-client mode (the record is reset on first use)
    const char* store;
    bool priv;
    bool secure;
    bool azure;
    ULONG ntaken = 0;
    bool full = false; // 64 gateways taken: the rest of the output is read and ignored
    bool failed = false;
    bool ended = false;
};

void take_first_gateway(ProviderRun& r, ULONG mgt_port) {
    if (r.pcli != nullptr) {
        // The remote-client access record: every field before the gateway list starts at 0.
        std::memset(r.rec, 0, offsetof(MGTI_REM_INFO, gateways));
        std::snprintf(r.rec->name, sizeof r.rec->name, "%s", MGTI_REMCLI_STORE_NAME);
        r.pcli->num_rem_stores = 1;
    }
    r.rec->num_gateways = 0;
    r.rec->mgt_port = mgt_port;
    if (r.priv)
        Sys_trace(0, "VESK client lib: setup 1st private gateway for active store (%s); mgt_port = %d.\n",
                  r.store, int(mgt_port));
    else
        Sys_trace(
            0, "VESK client lib: setup 1st public gateway for active store (%s); mgt_port = %d ssl = %d.\n",
            r.store, int(mgt_port), int(r.secure));
    if (r.azure) {
        r.pd->eff_addr = 0;
        r.pd->eff_port = 0;
        Sys_trace(0, "Vesk client lib: Azure public access tracking private gateway IPs through the VIP\n");
    }
}

// The effective address of the Azure public case: the first line's public address and port.
void track_azure_vip(ProviderRun& r, const VESKLIB_PROV_GWY& g, ULONG svr_port) {
    if (r.pd->eff_addr == 0) {
        r.pd->eff_addr = g.public_addr;
        r.pd->eff_port = svr_port;
        Sys_trace(0, "Vesk_client_lib: Using Azure VIP %s:%d to access the store\n", Sys_ipstr(g.public_addr),
                  int(svr_port));
    } else if (g.public_addr != r.pd->eff_addr) {
        Sys_trace(0, "Vesk_client_lib: warning: Azure VIP mismatch %x %x\n", r.pd->eff_addr, g.public_addr);
    }
}

// Applies one gateway line.
void take_gateway(ProviderRun& r, const VESKLIB_PROV_GWY& g) {
    VESKLIB_PROV_PICK pick;
    if (!Vesklib_provider_pick(g, r.priv, r.secure, "VESK client lib", r.store, &pick))
        return;
    const ULONG mgt = pick.mgt_port, svr = pick.svr_port;
    const COMM_HOST_ID addr = pick.addr;
    if (r.ntaken == 0) {
        take_first_gateway(r, mgt);
    } else if (mgt != r.rec->mgt_port) {
        SYS_ASSERT(r.rec->mgt_port != 0);
        Sys_trace(0,
                  r.priv
                      ? "VESK client lib: Different mgt port for gateway (%d %x %d) read from store access "
                        "provider for %s (ignored)\n"
                      : "Different mgt port for gateway (%d %x %d) read from store access provider for %s "
                        "(ignored)\n",
                  int(mgt), addr, int(svr), r.store);
        return;
    }
    // After the reset of the first gateway, so that a secure store's remote client keeps its TLS.
    r.rec->use_secure_conn = r.secure ? 1 : 0;
    r.pd->use_ssl = r.secure;
    if (r.azure)
        track_azure_vip(r, g, svr);
    Sys_trace(0,
              r.priv ? "VESK client lib: setup private gateway %d for active store (%s): %s, %d.\n"
                     : "VESK client lib: setup public gateway %d for active store (%s): %s, %d.\n",
              int(r.ntaken), r.store, Sys_ipstr(addr), int(svr));
    MGTI_REM_GATEWAY& e = r.rec->gateways[r.rec->num_gateways];
    e.state = 0;
    e.reserved = 0;
    e.ip = addr;
    e.svr_port = svr;
    r.rec->num_gateways++;
    r.ntaken++;
}

// Applies one output line; false stops the reading (the end of the usable output, or a failure).
bool take_line(ProviderRun& r, std::string_view line) {
    VESKLIB_PROV_GWY g{};
    switch (Vesklib_provider_read_gateway(line, "VESK client lib", r.ntaken, &r.full, &g)) {
    case Vesklib_prov_line::kSkip:
        return true;
    case Vesklib_prov_line::kError:
    case Vesklib_prov_line::kUnknown:
        r.failed = true;
        return false;
    case Vesklib_prov_line::kShort:
        Sys_trace(6, "VESK client lib: parse gateways for active store (%s).\n", r.store);
        r.ended = true;
        return false;
    case Vesklib_prov_line::kGateway:
        Sys_trace(6, "VESK client lib: parse gateways for active store (%s).\n", r.store);
        take_gateway(r, g);
        return true;
    }
    return true;
}

// The first selected provider of the client parameters (never a notification entry), or null.
const MGTI_STORE_ACC* selected_provider(const MGTI_CLI_INFO* pcli) {
    for (int i = 0; i < pcli->num_store_acc && i < MGTI_MAX_STORE_ACC_DESCR; ++i) {
        const MGTI_STORE_ACC* pacc = &pcli->store_acc[i];
        if (pacc->selected && pacc->kind != MGTI_STORE_ACC_NOTIFY)
            return pacc;
    }
    return nullptr;
}

// Runs the program and applies its output. 1 when it ran to its end (whatever the lines said), -1 when it
// could not be started or outlived its time.
int run_provider(const MGTI_STORE_ACC* pacc, ProviderRun& run) {
    return Vesklib_provider_run(pacc, vesklib.provider_time_ms, "VESK client lib",
                                [&](std::string_view line) { return take_line(run, line); });
}

} // namespace

int Vesklib_setup_selected_store(MGTI_REM_INFO* prec, const MGTI_STORE_ACC* pacc, VESKLIB_REMDSC* pd,
                                 MGTI_CLI_INFO* pcli) {
    if (prec == nullptr) {
        // The remote-client mode of start-up.
        SYS_ASSERT(pcli != nullptr && pd != nullptr);
        pacc = selected_provider(pcli);
        if (pacc == nullptr)
            return -1;
        prec = &pcli->rem_info[0];
    } else {
        SYS_ASSERT(pacc != nullptr && pd != nullptr);
        pcli = nullptr;
    }
    SYS_ASSERT(pacc->kind != MGTI_STORE_ACC_NOTIFY);
    ProviderRun run{prec,
                    pd,
                    pcli,
                    pacc->store_name,
                    pacc->kind == MGTI_STORE_ACC_PRIVATE,
                    pacc->kind == MGTI_STORE_ACC_PUBLIC_SECURE,
                    false};
    Sys_trace(0, "VESK client lib: attempting to set up gateways for active store (%s); private = %d.\n",
              run.store, int(run.priv));
    // Azure public access goes through the store's public VIP to the gateways' private addresses.
    run.azure =
        pacc->kind == MGTI_STORE_ACC_PUBLIC && std::strcmp(pacc->linux_svc, VESKLIB_AZURE_ADAPTER) == 0;
    pd->use_eff_addr = run.azure;
    if (run.azure)
        run.priv = true;
    if (run_provider(pacc, run) != 1 || run.failed)
        return -1;
    if (run.ntaken == 0) {
        Sys_trace(0, "VESK client lib: warning! No gateways were obtained from the store access provider.\n");
        return -1;
    }
    pd->addr_choice = run.priv ? 1 : 0;
    pd->uses_store_access = true;
    std::snprintf(pd->store_name, sizeof pd->store_name, "%s", pacc->store_name);
    Sys_trace(0, "VESK client lib: %d gateways were obtained from the store access provider.\n",
              int(run.ntaken));
    Sys_trace(0, "%s %s %s %d %s\n", "VESK client lib: selected store", run.store, "with",
              int(prec->num_gateways), "gateways for client access.");
    return 1;
}
