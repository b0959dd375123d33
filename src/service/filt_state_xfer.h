// filt_state_xfer: state transfer between stores. When a partition gets a new replica, or a replica has
// fallen behind, its master streams the partition's store to it as state messages, one per object
// (Filt_supply_state), and the replica builds each received object into its own store and tells the
// partition layer when it holds the whole state. The entry points Filt_part_evt_cb calls are declared in
// filt_part.h; here what stands alone.
#pragma once

#include "service/filt_part.h"

// A received timer information word in the store's form: the older form (0xA5A50708 in its high 32 bits,
// two 16-bit halves of queue index and period count) is converted with the object's timeout word. False
// when a converted residual exceeds the store's longest timeout.
bool Filt_convert_timer_state(ULONGLONG state, ULONG hdr_timeout, ULONGLONG* pout);
