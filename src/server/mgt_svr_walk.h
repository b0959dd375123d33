// mgt_svr_walk: the walk over the host descriptors that requests for every host make (store clear and test,
// the client information pushed to every host, the client statistics gathered from them).
#pragma once

#include "server/mgt_svr_int.h"

// One host as a walk sees it.
struct HostRef {
    ULONG host_id;
    bool local;
    bool active; // an active member of the store
    bool not_ready;
};

// Visits the host descriptors in host-id order under the management lock of host walks, with the state's
// spin lock released around every visit; the walk cursor moves past a descriptor removed meanwhile. The
// visit returns false to end the walk.
template <class Visit> void walk_hosts(SVRMGT_STATE* ps, Visit visit) {
    SYS_ASSERT(Lock_enter(&ps->locks[1], -1) == 1);
    {
        Sys_spin_guard g(&ps->slock);
        LINK* first = Queue_front(Svrmgt_queue(ps, SVRMGT_Q_HOSTS));
        SYS_ASSERT_TEXT(first != NULL, "host queue not empty");
        ps->walk_cursor[1] = reinterpret_cast<SVRMGT_HSDESCR*>(first);
    }
    for (ULONG steps = 0;; steps++) {
        SYS_ASSERT_TEXT(steps < SVRMGT_MAX_LOOP, "FALSE");
        HostRef h;
        {
            Sys_spin_guard g(&ps->slock);
            SVRMGT_HSDESCR* d = ps->walk_cursor[1];
            if (d == nullptr)
                break;
            LINK* n = Queue_next(Svrmgt_queue(ps, SVRMGT_Q_HOSTS), &d->link);
            ps->walk_cursor[1] = n ? reinterpret_cast<SVRMGT_HSDESCR*>(n) : nullptr;
            h = {d->hstat.hinfo.host_id, d == ps->plocal, d->hstat.memb_status == SVRMGT_HOST_ACTIVE,
                 d->hstat.hinfo.not_ready != 0};
        }
        if (!visit(h))
            break;
    }
    {
        Sys_spin_guard g(&ps->slock);
        ps->walk_cursor[1] = nullptr;
    }
    Lock_exit(&ps->locks[1]);
}
