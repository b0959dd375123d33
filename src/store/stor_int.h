// stor_int: what the files of the object store share and the store's tests may reach: structure checks, the
// clock the timer threads run on, counter helpers, the key's slot, the event helper, byte access to an object
// block that may lie in received frames, and the timer wheel's tick.
#pragma once

#include "store/stor.h"

// ---- checks
// ----------------------------------------------------------------------------------------------------
#define STOR_CHECK_MGT(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_MGT_STATE_CODE)
#define STOR_CHECK_STORE(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_STATE_CODE)
#define STOR_CHECK_DSC(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_OBJDSC_CODE)
#define STOR_CHECK_SLRES(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_SLRES_CODE)

// ---- clock
// ---------------------------------------------------------------------------------------------------------
// What the store asks of time. The timer threads take their 100 ms ticks from wait_tick, which returns when
// the slot's next tick is due; time_secs is the wall clock (block release times, creation times). Tests put
// in a clock of their own before Stor_mgt_init starts the timer threads.
struct STOR_CLOCK {
    ULONG (*time_secs)();
    void (*wait_tick)(STOR_SLRES* pslr);
};
extern const STOR_CLOCK stor_wall_clock;
extern const STOR_CLOCK* stor_clock;

// ---- counters
// --------------------------------------------------------------------------------------------------------
inline void stor_add_u64(volatile ULONGLONG* p, LONGLONG delta) {
    Sys_atomic_add_ulonglong(p, static_cast<ULONGLONG>(delta));
}
inline void stor_add_u32(volatile ULONG* p, LONG delta) {
    Sys_atomic_add_ulong(p, static_cast<ULONG>(delta));
}

// ---- keys
// ------------------------------------------------------------------------------------------------------------
inline bool stor_is_user_appid(ULONG app_id) {
    return app_id < STOR_APPID_SYSTEM;
}
inline ULONG stor_key_slot(STOR_MGT_STATE* pstormgt, const VESK_OBJKEY* pkey) {
    return Stor_get_partno(pkey) % pstormgt->nslr;
}
inline STOR_SLRES* stor_slot(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc) {
    SYS_ASSERT(pdsc->slri < pstormgt->nslr);
    return &pstormgt->pslres[pdsc->slri];
}
// The same key in another application space (top four bits).
inline VESK_OBJKEY stor_key_in_space(const VESK_OBJKEY& key, ULONG space) {
    VESK_OBJKEY k = key;
    k.app_id = (k.app_id & MGTI_MAX_APP_ID) | space;
    return k;
}
inline bool stor_store_valid(STOR_STATE* pstor) {
    return pstor != nullptr && pstor->code == STOR_STATE_CODE && pstor->in_use;
}

// ---- events
// ----------------------------------------------------------------------------------------------------------
// Raises one store event through the manager's callback; null keys stand for all-zero keys.
void stor_raise_event(STOR_MGT_STATE* pstormgt, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value,
                      const VESK_OBJKEY* pkey, const VESK_OBJKEY* pkey2);

// ---- object bytes
// ----------------------------------------------------------------------------------------------------- Reads
// or writes len bytes at offset off of an object block, whether the block is the store's own (contiguous) or
// a received message kept in its frames.
void stor_obj_read(STOR_OBJDSC* pdsc, ULONG off, void* pbuf, ULONG len);
void stor_obj_write(STOR_OBJDSC* pdsc, ULONG off, const void* pbuf, ULONG len);
// Copies len bytes from one block to another, moves len bytes of a block to a lower offset (the ranges may
// overlap), zeroes len bytes; each block contiguous or in frames.
void stor_obj_copy(STOR_OBJDSC* pdst, ULONG dst_off, STOR_OBJDSC* psrc, ULONG src_off, ULONG len);
void stor_obj_move_down(STOR_OBJDSC* pdsc, ULONG dst_off, ULONG src_off, ULONG len);
void stor_obj_zero(STOR_OBJDSC* pdsc, ULONG off, ULONG len);
// Data bytes of an object: its length without header, index block, properties and inline key string.
inline ULONG stor_obj_data_len(STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    ULONGLONG fixed = ULONGLONG(Stor_hdr_len(phdr)) + phdr->prop_len + phdr->il_kstr_len;
    SYS_ASSERT(fixed <= pdsc->obj_len);
    return ULONG(pdsc->obj_len - fixed);
}

// ---- shared steps of the access paths
// ----------------------------------------------------------------------------------- Final release of a
// descriptor without references (object block, separate blocks, descriptor).
void stor_final_release(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
// Moves the store's cursors off a descriptor that leaves updq (query and clear cursors to the next object).
void stor_cursors_skip(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Clears the descriptor's entry in a running state transfer's list.
void stor_clear_access_entry(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Releases the companions an object holds when its last reference goes.
void stor_release_companions(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, bool master);
// Restarts a finite sliding timeout with the header's timeout.
void stor_restart_sliding(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);

// ---- timer wheel
// ---------------------------------------------------------------------------------------------------------
// One 100 ms tick of a slot: the 22 timer queues, expirations and their notification, the periodic walk of
// the expired queue and the slot's lock epochs. The timer thread runs it after every wait_tick.
void Stor_slot_tick(STOR_SLRES* pslr);

// ---- descriptors from their links
// ---------------------------------------------------------------------------------
#define STOR_DSC_OF(plink, member)                                                                           \
    reinterpret_cast<STOR_OBJDSC*>(reinterpret_cast<char*>(plink) - offsetof(STOR_OBJDSC, member))

// ---- Redis-protocol support library
// -------------------------------------------------------------------------------- Remembers the manager for
// the key-change callback and installs the callback in the library.
void Stor_ra_install(STOR_MGT_STATE* pstormgt);

// ---- companions
// ------------------------------------------------------------------------------------------------------
// Frees the object's read-through touch companion (timer off, links cut, its reference dropped).
void Stor_free_rdtch(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// The timer thread's part when a polling or read-through touch companion ran out (no lock held): the poll
// of a proxy's master store, the touch queued for remote stores.
void stor_poll_companion_ran_out(STOR_MGT_STATE* pstormgt, STOR_STATE* pstor, const VESK_OBJKEY* pkey);

// ---- the update queue
// ------------------------------------------------------------------------------------------------------
// Moves a stored object to the tail of its store's update queue with a new update id (streams and cursors
// moved off it first); st_slock held.
void stor_updq_to_tail(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id);
