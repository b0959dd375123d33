// stor_ra_support: Redis-protocol commands in the store. A command that changes data reaches the partition's
// store as a put of the partition's support object (its data the command's bytes, its properties when it has
// any a STOR_RA_XACT_PROP), through the ordinary update path, so it is replicated like any update: every
// replica replays the bytes on a replica-side client of its own (a client without connection state) before
// the master runs the command on the connection's client, whose reply the connection then writes.
//
// Replica-side clients that must outlive one command are kept under the key of the connection they mirror
// ("__VESK_RA_client_key_host_<address>_id_<n>"): a client inside a transaction or with watches, and a client
// whose command blocked. The master releases a blocked command in the partition's update order (a push that
// serves it, a time-out, the end of its connection), so its mirrors are released at the same point of every
// replica's replay. Blocked connection clients of a partition mastered here are tracked too, so that they are
// released when the partition goes.
#include "store/stor_ra.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr ULONG kClientDscCode = 0xA5A50816u;
constexpr ULONG kMaxKeyText = 63;

enum class Kind : UCHAR { replica, blocked_master };

// The first cookie of a client the store tracks.
struct ClientDsc {
    ULONG code = kClientDscCode;
    Kind kind;
    STOR_STATE* pstor;
    std::string key; // the mirrored connection's key; empty for a replica-side client without one
    bool kept = false;
    bool blocked = false;
};

} // namespace

struct STOR_RA_CLIENTS {
    std::unordered_map<std::string, RaClient*> kept;    // transactions and watches of other hosts' clients
    std::unordered_map<std::string, RaClient*> blocked; // mirrors of blocked commands, by client key
    std::vector<RaClient*> blocked_anon;                // blocked replica-side clients without a key
    std::vector<RaClient*> blocked_masters;             // blocked connection clients of this host
};

namespace {

STOR_RA_CLIENTS& clients_of(STOR_STATE* pstor) {
    STOR_RA_STATE& ra = pstor->ra_state;
    if (ra.clients == nullptr)
        ra.clients = new STOR_RA_CLIENTS;
    return *ra.clients;
}

ClientDsc* dsc_of(RaClient* c) {
    auto* d = static_cast<ClientDsc*>(RaGetClientCookie1(c));
    SYS_ASSERT(d == nullptr || d->code == kClientDscCode);
    return d;
}

void erase_one(std::vector<RaClient*>& v, RaClient* c) {
    auto it = std::find(v.begin(), v.end(), c);
    if (it != v.end())
        v.erase(it);
}

// Takes a replica-side client out of whatever its store keeps it in (st_slock held) and frees its cookie.
void forget(RaClient* c) {
    ClientDsc* d = dsc_of(c);
    if (d == nullptr)
        return;
    STOR_RA_CLIENTS* cl = d->pstor->ra_state.clients;
    if (cl != nullptr) {
        for (auto* m : {&cl->kept, &cl->blocked}) {
            auto it = m->find(d->key);
            if (it != m->end() && it->second == c)
                m->erase(it);
        }
        erase_one(cl->blocked_anon, c);
        erase_one(cl->blocked_masters, c);
    }
    RaSetClientCookie1(c, nullptr);
    delete d;
}

ClientDsc* attach(RaClient* c, STOR_STATE* pstor, Kind kind, const std::string& key) {
    auto* d = new ClientDsc;
    d->kind = kind;
    d->pstor = pstor;
    d->key = key;
    RaSetClientCookie1(c, d);
    return d;
}

std::string client_key(const STOR_RA_XACT_PROP& p) {
    char key[kMaxKeyText + 1];
    std::snprintf(key, sizeof key, "__VESK_RA_client_key_host_%s_id_%d", Sys_ipstr(p.client_host),
                  int(p.client_id));
    return key;
}

// The command's properties: true with a well-formed action property.
bool props_of(STOR_OBJDSC* pdsc, STOR_RA_XACT_PROP* pp) {
    const STOR_OBJHDR* h = pdsc->phdr;
    if (h->prop_len != sizeof *pp)
        return false;
    stor_obj_read(pdsc, pdsc->obj_len - h->il_kstr_len - h->prop_len, pp, sizeof *pp);
    if (pp->code != STOR_RAACTIONPROP_CODE) {
        Sys_trace(0, "Tr [sto-ra-prop 0] %x\n", pp->code);
        return false;
    }
    return true;
}

// Feeds the command's bytes to the client: they are the object's data.
void feed(RaClient* c, STOR_OBJDSC* pdsc) {
    const ULONG len = stor_obj_data_len(pdsc);
    ULONG off = Stor_hdr_len(pdsc->phdr), done = 0;
    while (done < len) {
        char* buf = nullptr;
        size_t room = 0;
        void* arg = nullptr;
        RaPrepareClientRead(c, &buf, &room, &arg);
        SYS_ASSERT(room > 0);
        ULONG n = ULONG(std::min<size_t>(room, len - done));
        stor_obj_read(pdsc, off + done, buf, n);
        SYS_ASSERT(RaProcessClientRead(c, n, arg) == 1);
        done += n;
    }
    RaWriteToClient(c); // a replica-side client's replies go nowhere
}

RaClient* new_replica_client(STOR_STATE* pstor) {
    RaClient* c = RaCreateClient();
    SYS_ASSERT(c != nullptr);
    RaSetClientDb(c, static_cast<RaDb*>(pstor->ra_state.db));
    RaSetReplica(c, nullptr);
    // Its blocked commands end when the master says so, never by this host's clock.
    RaSetOwnerTimeouts(c, 1);
    return c;
}

void free_replica(RaClient* c) {
    forget(c);
    RaFreeClient(c);
}

// The mirror of a connection's blocked command ends: released without a reply, as its master released it.
void end_blocked(STOR_RA_CLIENTS& cl, const std::string& key) {
    auto it = cl.blocked.find(key);
    if (it == cl.blocked.end())
        return;
    RaClient* c = it->second;
    RaUnblockTimedOutClient(c, 1, 0);
    free_replica(c);
}

// Replays a command on a replica (st_slock held).
void replay(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    Sys_trace(6, "Execute RA ** replica ** operation now...\n");
    Sys_trace(6, "Stor_ra_run_command: start\n");
    stor_ra_make_db(pstor);
    STOR_RA_CLIENTS& cl = clients_of(pstor);
    STOR_RA_XACT_PROP p{};
    const bool has_props = props_of(pdsc, &p);
    std::string key;
    RaClient* c = nullptr;
    bool keep = false;
    if (has_props) {
        Sys_trace(6, " proplen %d action %d\n", (int)pdsc->phdr->prop_len, (int)p.action);
        key = client_key(p);
        keep = p.action == STOR_RA_ACT_WATCH || p.action == STOR_RA_ACT_MULTI;
        Sys_trace(6, "Stor_ra_run_command: action %d key %s len %d\n", (int)p.action, key.c_str(),
                  (int)key.size());
        if (p.action == STOR_RA_ACT_END || p.action == STOR_RA_ACT_TIMEOUT) {
            end_blocked(cl, key);
            if (p.action == STOR_RA_ACT_TIMEOUT)
                return;
            auto it = cl.kept.find(key);
            if (it == cl.kept.end()) {
                Sys_trace(6, "Terminate missing client; just return\n");
                return;
            }
            Sys_trace(6, "Terminate saved client\n");
            free_replica(it->second);
            return;
        }
        // A new command of a client whose earlier command still blocks here: its master released that one.
        end_blocked(cl, key);
        auto it = cl.kept.find(key);
        if (it != cl.kept.end() && p.action != STOR_RA_ACT_PLAIN) {
            Sys_trace(6, "Key found\n");
            c = it->second;
        }
    }
    if (c == nullptr) {
        Sys_trace(6, "Create client\n");
        c = new_replica_client(pstor);
        if (keep) {
            Sys_trace(6, "Save new client\n");
            attach(c, pstor, Kind::replica, key)->kept = true;
            cl.kept[key] = c;
        }
    }
    RaSetClientDb(c, static_cast<RaDb*>(pstor->ra_state.db));
    if (has_props && p.action == STOR_RA_ACT_MULTI)
        RaSetMulti(c);
    feed(c, pdsc);
    ClientDsc* d = dsc_of(c);
    if (RaClientIsBlocked(c)) {
        Sys_trace(6, "Replica saves a blocked replica client\n");
        if (d == nullptr)
            d = attach(c, pstor, Kind::replica, has_props ? key : std::string());
        d->blocked = true;
        if (has_props && !d->kept) {
            auto it = cl.blocked.find(key);
            if (it != cl.blocked.end() && it->second != c)
                free_replica(it->second);
            cl.blocked[key] = c;
        } else {
            cl.blocked_anon.push_back(c);
        }
    } else if (!keep) {
        Sys_trace(6, "Command done on replics; delete client\n");
        if (d != nullptr)
            Sys_trace(6, "Delete client descriptor\n");
        free_replica(c);
    }
    Sys_trace(6, "RA op done\n");
}

// The master's part of a command (st_slock held).
void at_master(STOR_STATE* pstor, STOR_OBJDSC* pdsc, RaClient* c) {
    STOR_RA_XACT_PROP p{};
    if (!props_of(pdsc, &p)) {
        Sys_trace(6, "No properties; execute RA operation on master now...\n");
        RaFinishCommand(c, 1);
        Sys_trace(6, "RA op done\n");
        return;
    }
    if (p.action == STOR_RA_ACT_TIMEOUT) {
        // The time-out of a blocked command, in the partition's order: unless a push served it first.
        if (RaClientIsBlocked(c)) {
            RaUnblockTimedOutClient(c, 1, 0);
            Stor_ra_untrack_master_client(pstor, c);
        }
        return;
    }
    if (p.ignore) {
        Sys_trace(6, "Ignore RA operation!\n");
        return;
    }
    Sys_trace(6, "Master has properties; execute RA operation now (2)...\n");
    RaFinishCommand(c, 1);
}

} // namespace

int stor_ra_update_special(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    if (u.m->ra_appid == STOR_APPID_UNSET || rh->key.app_id != u.m->ra_appid)
        return 0;
    const ULONG kind = rh->key.obj_id.u32_comp[1];
    if (kind == STOR_RA_CHUNK_OBJ) {
        // A chunk of a restore: its keys are taken, the chunk itself is not stored.
        std::vector<UCHAR> buf(u.req->obj_len);
        stor_obj_read(u.req, 0, buf.data(), u.req->obj_len);
        u.ra_done = true;
        return Stor_RA_receive_chunk(u.pstor, buf.data(), u.req->obj_len, 1) == 1 ? 1 : STOR_ERR_BAD_REQ;
    }
    if (kind == STOR_RA_SUPPORT_OBJ) {
        Sys_trace(6, "Stor_update_obj: receive RA support obj for part %d to restore\n",
                  (int)u.pstor->store_id);
        rh->obj_flags |= STOR_OBJFLAGS_RA_SUPPORT;
        rh->key.obj_id.u32_comp[1] = 0;
        stor_ra_make_db(u.pstor);
        return 0;
    }
    if (kind != 0)
        return STOR_ERR_BAD_REQ;
    if (!(rh->obj_flags & STOR_OBJFLAGS_RA_SUPPORT))
        return 0;
    auto* c = static_cast<RaClient*>(u.req->xt->ra_client);
    stor_xt_clear(u.req, &STOR_OBJDSC_XT::ra_client);
    if (u.mode == STOR_UPD_MODE_STATE) {
        stor_ra_state_support(u.pstor);
        return 0;
    }
    u.ra_cmd = true;
    if (u.pstor->tmo_enabled && c != nullptr) {
        if (u.pstor->ra_state.db == nullptr)
            Sys_trace(6, "Stor_update_obj: Create an RA db for store %d\n", (int)u.pstor->store_id);
        RaSetClientDb(c, stor_ra_make_db(u.pstor));
        u.ra_client = c;
    }
    return 0;
}

void stor_ra_after_store(STOR_UPDREQ& u, STOR_OBJDSC* pdsc) {
    if (!u.ra_cmd)
        return;
    u.pstor->ra_state.update_id = u.pstor->update_id;
    if (u.ra_client != nullptr)
        at_master(u.pstor, pdsc, static_cast<RaClient*>(u.ra_client));
    else
        replay(u.pstor, pdsc);
}

void stor_ra_state_support(STOR_STATE* pstor) {
    // The chunks that follow carry every key of the partition: what the store held goes first, with the
    // replica-side clients that mirrored commands of the old state.
    Sys_trace(6, "Stor_update_obj: RA support object of a state transfer for part %d\n",
              (int)pstor->store_id);
    Stor_ra_flush_db(pstor);
    stor_ra_free_clients(pstor);
}

void stor_ra_free_clients(STOR_STATE* pstor) {
    STOR_RA_CLIENTS* cl = pstor->ra_state.clients;
    if (cl == nullptr)
        return;
    std::vector<RaClient*> all;
    for (auto& kv : cl->kept)
        all.push_back(kv.second);
    for (auto& kv : cl->blocked)
        all.push_back(kv.second);
    all.insert(all.end(), cl->blocked_anon.begin(), cl->blocked_anon.end());
    for (RaClient* c : all) {
        RaUnblockTimedOutClient(c, 1, 0);
        free_replica(c);
    }
    if (cl->blocked_masters.empty()) {
        delete cl;
        pstor->ra_state.clients = nullptr;
    }
}

int Stor_ra_run_read(STOR_STATE* pstor, RaClient* c) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    if (!pstor->in_use)
        return 0;
    if (pstor->ra_state.db == nullptr) {
        // A replica makes no database of its own: its keys come from its master's commands and chunks.
        if (!pstor->tmo_enabled)
            return 0;
        stor_ra_make_db(pstor);
    }
    RaSetClientDb(c, static_cast<RaDb*>(pstor->ra_state.db));
    __atomic_add_fetch(&pstor->nreads, 1, __ATOMIC_RELAXED);
    return RaFinishCommand(c, 1);
}

RaDb* Stor_ra_lock_master_store(STOR_MGT_STATE* m, ULONG partno) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(partno < STOR_DEF_NPART);
    STOR_STATE* pstor = &m->store[partno];
    STOR_CHECK_STORE(pstor);
    Spinlock_enter(&pstor->st_slock);
    if (pstor->in_use && pstor->tmo_enabled && pstor->ra_state.db != nullptr) {
        Sys_trace(6, "Return locked store for partno %d\n", (int)partno);
        return static_cast<RaDb*>(pstor->ra_state.db);
    }
    Spinlock_exit(&pstor->st_slock);
    return nullptr;
}

int Stor_ra_unlock_master_store(STOR_MGT_STATE* m, ULONG partno) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(partno < STOR_DEF_NPART);
    Sys_trace(6, "Unlock store for partno %d\n", (int)partno);
    Spinlock_exit(&m->store[partno].st_slock);
    return 1;
}

void Stor_ra_track_blocked_master_client(STOR_STATE* pstor, RaClient* c) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    Sys_trace(6, "Track a blocked master client %llx\n", (unsigned long long)(uintptr_t)c);
    SYS_ASSERT(dsc_of(c) == nullptr);
    attach(c, pstor, Kind::blocked_master, std::string())->blocked = true;
    clients_of(pstor).blocked_masters.push_back(c);
}

void Stor_ra_untrack_master_client(STOR_STATE* pstor, RaClient* c) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    ClientDsc* d = dsc_of(c);
    if (d == nullptr) {
        Sys_trace(0, "No pkd descriptor found\n");
        return;
    }
    SYS_ASSERT(d->kind == Kind::blocked_master && d->pstor == pstor);
    Sys_trace(6, "Untrack an unblocked master client %llx\n", (unsigned long long)(uintptr_t)c);
    forget(c);
}

void Stor_ra_cleanup_blocked_clients(STOR_STATE* pstor, UCHAR reset) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_RA_CLIENTS* cl = pstor->ra_state.clients;
    if (cl == nullptr)
        return;
    while (!cl->blocked_masters.empty()) {
        RaClient* c = cl->blocked_masters.back();
        Sys_trace(6, "Cleanup blocked master client %llx and signal; reset = %d\n",
                  (unsigned long long)(uintptr_t)c, (int)reset);
        forget(c);
        RaUnblockTimedOutClient(c, reset, 1);
    }
    std::vector<RaClient*> replicas = cl->blocked_anon;
    for (auto& kv : cl->blocked)
        replicas.push_back(kv.second);
    for (RaClient* c : replicas) {
        Sys_trace(6, "Cleanup blocked replica client\n");
        Stor_ra_free_replica_client(c, 0, 1);
    }
    // A partition that becomes mastered here (or goes) drops the mirrors of other hosts' clients.
    if (reset)
        stor_ra_free_clients(pstor);
}

void Stor_ra_free_replica_client(RaClient* c, UCHAR requeue, UCHAR unblock) {
    SYS_ASSERT(c != nullptr && RaGetClientCookie(c) == nullptr);
    ClientDsc* d = dsc_of(c);
    Sys_trace(6, "Free unblocked replica client; cleanup = %d\n", (int)unblock);
    if (d != nullptr) {
        SYS_ASSERT(d->kind == Kind::replica);
        Sys_trace(6, "Free replica client pkd\n");
        STOR_STATE* pstor = d->pstor;
        if (requeue) {
            // Replica-side clients are released by their master, in the partition's order (their
            // time-outs are the master's): a time-out signalled for one here is left alone.
            Sys_trace(0, "Tr [sto-ra-frc 0] %d\n", (int)pstor->store_id);
            return;
        }
        Sys_spin_guard g(&pstor->st_slock);
        if (unblock)
            RaUnblockTimedOutClient(c, 1, 0);
        forget(c);
    }
    RaFreeClient(c);
}

void Stor_ra_timer(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    RaCheckTimedOutClients();
}
