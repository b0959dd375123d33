// storlib slot I/O waiters: one thread per slot, started by the slot's first asynchronous transfer, waits
// for every outstanding piece of the slot's handles at once (an I/O set of the connection layer) and hands
// each completed piece to the completion routine. It also runs the completions that other threads pass on:
// an operation whose gateway connection slot was handed over, a completion too deep in a callback's
// nesting to run where it arose, and operations that were cancelled while they waited.
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"

namespace {

enum : uint8_t { kIoNone = 0, kIoStarting = 1, kIoReady = 2 };
enum : uint8_t { kReqPiece = 1, kReqResume = 2 };

constexpr ULONG kListGrow = 64;

VESKLIB_SLRES* slot_of(VESKLIB_HDLREC* ph) {
    return &vesklib.pslres[ph->vesk_hdl % vesklib.nslr];
}

VESKLIB_HDLREC* hdl_of_io_link(LINK* pl) {
    auto* ph =
        reinterpret_cast<VESKLIB_HDLREC*>(reinterpret_cast<char*>(pl) - offsetof(VESKLIB_HDLREC, io_link));
    SYS_ASSERT(ph->code == VESKLIB_HANDLE_CODE);
    return ph;
}

// Completes an outstanding piece of the handle with a result and a byte count.
void complete(VESKLIB_HDLREC* ph, int op_ret, ULONG count) {
    {
        Sys_spin_guard g(&ph->slock);
        ph->async_state.io_pending = false;
        ph->async_state.count = int32_t(count);
    }
    int rc = Vesklib_comm_async_cb(ph, op_ret);
    SYS_ASSERT(rc == 1);
}

// Adds a handle's outstanding piece to the slot's list and arms it; a piece that cannot be armed fails.
void list_add(VESKLIB_SLRES* ps, VESKLIB_HDLREC* ph) {
    if (ps->nios == ps->io_cap) {
        ULONG cap = ps->io_cap + kListGrow;
        auto* l = static_cast<VESKLIB_HDLREC**>(
            Sys_realloc(ps->io_wait_list, cap * sizeof(void*), VESKLIB_ORIGIN_SLRES));
        auto* o =
            static_cast<COMM_OVD**>(Sys_realloc(ps->io_ovds, cap * sizeof(void*), VESKLIB_ORIGIN_SLRES));
        if (l != nullptr)
            ps->io_wait_list = l;
        if (o != nullptr)
            ps->io_ovds = o;
        if (l == nullptr || o == nullptr) {
            Sys_trace(0, "Tr [stl-iow 0] %u\n", unsigned(cap));
            complete(ph, -1, 0);
            return;
        }
        ps->io_cap = cap;
    }
    if (Comm_ioset_add(&ps->ioset, &ph->async_state.comm_ovdata) != 1) {
        Comm_ioset_remove(&ps->ioset, &ph->async_state.comm_ovdata);
        complete(ph, -1, 0);
        return;
    }
    ps->io_wait_list[ps->nios] = ph;
    ps->io_ovds[ps->nios] = &ph->async_state.comm_ovdata;
    ps->nios++;
}

// Takes entry i out of the list: the last entry moves into its place.
void list_remove(VESKLIB_SLRES* ps, ULONG i) {
    SYS_ASSERT(i < ps->nios);
    ps->nios--;
    ps->io_wait_list[i] = ps->io_wait_list[ps->nios];
    ps->io_ovds[i] = ps->io_ovds[ps->nios];
}

// Moves what the starters queued: pieces into the list, completions passed on run now.
void take_queue(VESKLIB_SLRES* ps) {
    for (;;) {
        VESKLIB_HDLREC* ph;
        uint8_t req;
        int result;
        {
            Sys_spin_guard g(&ps->io_lock);
            LINK* pl = Queue_deq(&ps->io_q);
            if (pl == nullptr)
                return;
            ph = hdl_of_io_link(pl);
            req = ph->io_req;
            result = ph->io_result;
        }
        if (req == kReqPiece)
            list_add(ps, ph);
        else
            Vesklib_comm_async_cb(ph, result);
    }
}

// Pieces of cancelled operations are abandoned: each operation then ends with its callback.
void drop_cancelled(VESKLIB_SLRES* ps) {
    for (ULONG i = 0; i < ps->nios;) {
        VESKLIB_HDLREC* ph = ps->io_wait_list[i];
        bool gone;
        {
            Sys_spin_guard g(&ph->slock);
            gone = ph->async_state.cancelled;
        }
        if (!gone) {
            ++i;
            continue;
        }
        Comm_ioset_remove(&ps->ioset, &ph->async_state.comm_ovdata);
        list_remove(ps, i);
        complete(ph, -1, 0);
    }
}

// Queues a handle for the slot's waiter, starting the waiter with the slot's first transfer.
void post(VESKLIB_HDLREC* ph, uint8_t req, int result) {
    VESKLIB_SLRES* ps = slot_of(ph);
    bool start = false;
    {
        Sys_spin_guard g(&ps->io_lock);
        ph->io_req = req;
        ph->io_result = int8_t(result);
        Queue_enq(&ps->io_q, &ph->io_link);
        if (ps->io_state == kIoNone) {
            ps->io_state = kIoStarting;
            start = true;
        } else if (ps->io_state == kIoReady && ps->io_sleeping) {
            ps->io_sleeping = false;
            Comm_ioset_wake(&ps->ioset);
        }
    }
    if (!start)
        return;
    if (Comm_ioset_init(&vesklib.comm, &ps->ioset) == 1) {
        ps->io_tid = Thread_fork(Vesklib_io_waiter, ps);
        if (ps->io_tid != NULLTHREADID)
            return;
    }
    Sys_trace(0, "VESK client lib: cannot create IO waiter thread.\n");
    // Without a waiter the queued work fails here; a later transfer tries to start one again.
    std::vector<VESKLIB_HDLREC*> failed;
    {
        Sys_spin_guard g(&ps->io_lock);
        ps->io_state = kIoNone;
        while (LINK* pl = Queue_deq(&ps->io_q))
            failed.push_back(hdl_of_io_link(pl));
    }
    for (VESKLIB_HDLREC* f : failed) {
        if (f->io_req == kReqPiece) {
            Comm_ioset_remove(&ps->ioset, &f->async_state.comm_ovdata);
            complete(f, -1, 0);
        } else {
            Vesklib_comm_async_cb(f, -1);
        }
    }
}

} // namespace

void Vesklib_add_active_io(VESKLIB_HDLREC* ph) {
    post(ph, kReqPiece, 0);
}

void Vesklib_post_completion(VESKLIB_HDLREC* ph, int op_ret) {
    post(ph, kReqResume, op_ret);
}

void Vesklib_async_kick(VESKLIB_HDLREC* ph) {
    // An operation queued for a gateway's connection slot leaves the queue and ends through the waiter.
    if (Vesklib_cancel_slot_wait(ph)) {
        post(ph, kReqResume, -1);
        return;
    }
    VESKLIB_SLRES* ps = slot_of(ph);
    Sys_spin_guard g(&ps->io_lock);
    if (ps->io_state == kIoReady) {
        ps->io_sleeping = false;
        Comm_ioset_wake(&ps->ioset);
    }
}

void* Vesklib_io_waiter(void* arg) {
    auto* ps = static_cast<VESKLIB_SLRES*>(arg);
    SYS_ASSERT(ps != nullptr && ps->code == VESKLIB_SLRES_CODE);
    {
        Sys_spin_guard g(&ps->io_lock);
        ps->io_state = kIoReady;
    }
    for (;;) {
        take_queue(ps);
        drop_cancelled(ps);
        {
            Sys_spin_guard g(&ps->io_lock);
            if (!Queue_empty(&ps->io_q))
                continue;
            ps->io_sleeping = true;
        }
        ps->nios_waiting = ps->nios;
        ULONG i = 0, count = 0;
        int rc =
            Comm_await_multiple_ios(&vesklib.comm, &ps->ioset, ps->nios, ps->io_ovds, &i, &count, 0xFFFFFFFF);
        {
            Sys_spin_guard g(&ps->io_lock);
            ps->io_sleeping = false;
        }
        ps->nios_waiting = 0;
        if (rc == 0)
            continue; // woken: new work or a cancellation
        SYS_ASSERT(i < ps->nios);
        VESKLIB_HDLREC* ph = ps->io_wait_list[i];
        list_remove(ps, i);
        complete(ph, rc == 1 ? 1 : -1, count);
    }
    return nullptr;
}
