// mgt_svr_tls: the TLS management listener and the host's key pair. With accept_secure set the daemon
// also accepts management connections over TLS on secure_mgt_port; the listener is a second Svr_mgt. The
// key pair is an RSA key with a self-signed certificate named after the host's gateway address (or its own
// address without a gateway); a global request makes every host replace it (Keypair_generator). The TLS
// machinery itself, PEM files included, is the communication layer's.
#include <ctime>

#include "server/mgt_svr_int.h"

namespace {

SVRMGT_CONN_OPTS ssl_opts;

} // namespace

// Loads the key pair files, or creates a key pair when there are none; true when one is in place.
bool Svrmgt_ensure_keypair(SVRMGT_STATE* psvrmgt) {
    if (Comm_SSL_check_keyfile() == 1) {
        if (Comm_SSL_load_keypair_file(&psvrmgt->comm) != 1) {
            Sys_trace(0, "Cannot load the keypair file; disabling encrypted communications.\n");
            return false;
        }
        Sys_trace(0, "Keypair file loaded\n");
        return true;
    }
    Sys_trace(0, "Keypair for encrypted communications is missing; creating a new keypair.\n");
    if (Svrmgt_create_keypair(psvrmgt) != 1) {
        Sys_trace(0, "Error: cannot create keypair file; disabling encrypted communications.\n");
        return false;
    }
    return true;
}

int Svrmgt_create_keypair(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    if (Comm_SSL_init(&psvrmgt->comm, COMM_SSL_SERVER) != 1)
        Sys_trace(0, "Error initializing encrypted communications.\n");
    const LONGLONG serial = LONGLONG(time(nullptr));
    ULONG cn_addr;
    {
        Sys_spin_guard g(&psvrmgt->slock);
        const MGTI_HOST_INFO* h = &psvrmgt->plocal->hstat.hinfo;
        cn_addr = (h->gateway_ip == 0 || h->gateway_ip == 0xFFFFFFFFu) ? h->host_id : h->gateway_ip;
    }
    char cn[16];
    std::snprintf(cn, sizeof cn, "%s", Sys_ipstr(cn_addr));
    int r = Comm_SSL_generate_keypair(&psvrmgt->comm, cn, serial);
    if (r == 1)
        Sys_trace(0, "New SSL keypair was created (CN %s, serno %d)\n", cn, (int)serial);
    else
        Sys_trace(0, "Error creating SSL keypair\n");
    return r;
}

void* Keypair_generator(void* arg) {
    auto* psvrmgt = static_cast<SVRMGT_STATE*>(arg);
    SVRMGT_CHECK(psvrmgt);
    Svrmgt_create_keypair(psvrmgt);
    Sys_spin_guard g(&psvrmgt->slock);
    psvrmgt->thrd_keypair = NULLTHREADID;
    return nullptr;
}

// Starts the TLS listener once a key pair is in place (start-up prepares the key pair itself).
int Svrmgt_ssl_start_listener(SVRMGT_STATE* psvrmgt) {
    if (psvrmgt->mgt_port == psvrmgt->ssl_mgt_port) {
        Sys_trace(
            0,
            "Warning: SSL connection could not be started because the public management port is identical "
            "to the private management port (%d)\n",
            (int)psvrmgt->mgt_port);
        return -1;
    }
    Sys_spin_guard g(&psvrmgt->slock);
    ssl_opts = SVRMGT_CONN_OPTS{SVRMGT_CONN_OPTS_CODE, psvrmgt, 1};
    psvrmgt->ssl_active = 1;
    psvrmgt->thrd_ssl_listener = Thread_fork(Svr_mgt, &ssl_opts);
    SYS_ASSERT_TEXT(psvrmgt->thrd_ssl_listener != NULLTHREADID, "psvrmgt->thrd_ssl_listener != NULLTHREADID");
    Sys_trace(0, "Starting encrypted communications\n");
    return 1;
}

int Svrmgt_ssl_start(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    {
        Sys_spin_guard g(&psvrmgt->slock);
        if (psvrmgt->thrd_ssl_listener != NULLTHREADID) {
            Sys_trace(0, "Tr [mgt-ssl 0]\n");
            return -1;
        }
    }
    if (Comm_SSL_init(&psvrmgt->comm, COMM_SSL_SERVER) != 1) {
        Sys_trace(0, "Error initializing encrypted communications.\n");
        return -1;
    }
    if (!Svrmgt_ensure_keypair(psvrmgt))
        return -1;
    return Svrmgt_ssl_start_listener(psvrmgt);
}

int Svrmgt_ssl_stop(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    ULONG host_id, port;
    {
        Sys_spin_guard g(&psvrmgt->slock);
        if (psvrmgt->thrd_ssl_listener == NULLTHREADID) {
            Sys_trace(0, "Tr [mgt-ssl 1]\n");
            return -1;
        }
        psvrmgt->ssl_active = 0;
        host_id = psvrmgt->plocal->hstat.hinfo.host_id;
        port = psvrmgt->ssl_mgt_port;
    }
    // A connection of our own makes the listener's pending accept return; it then sees TLS switched off.
    COMM_HDL h = Comm_create_endpoint(&psvrmgt->comm, TRUE, FALSE, 0, TRUE);
    if (h != NULL_COMM_HDL) {
        Comm_connect(&psvrmgt->comm, h, host_id, port, FALSE);
        Comm_close(&psvrmgt->comm, h);
    }
    return 1;
}
