// filt_msg: the request service's table of client message types and the checks that every request header
// passes before it is served. The checks are pure functions over the received bytes, apart from the
// connection's I/O and the service state, so that the connection receiver, its tests and the fuzzer all
// run exactly the same code. A header that fails closes its connection after the warning these functions
// format; nothing a client sends reaches a consistency check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/storlib_proto.h"

// One entry of the message table, indexed by message type.
struct FILT_MSG_ENTRY {
    uint32_t msg_type;       // equal to the index in every used entry; 0 in the empty entries 0 and 13
    uint32_t rpy_type;       // reply type; 0 for a type that is itself a reply
    uint32_t permissions;    // auth_tkt permission bits the request needs: 1 read, 2 write, 0 none
    uint8_t app_from_key;    // the request needs a non-null key; its application id is the one checked
    uint8_t app_from_param1; // the application id checked is param1
    uint8_t reserved[2];
};
static_assert(sizeof(FILT_MSG_ENTRY) == 16);
static_assert(offsetof(FILT_MSG_ENTRY, permissions) == 8);
static_assert(offsetof(FILT_MSG_ENTRY, app_from_key) == 12);
static_assert(offsetof(FILT_MSG_ENTRY, app_from_param1) == 13);

inline constexpr uint32_t FILT_MSG_TABLE_LEN = CLMSG_MAX_MSG_TYPE + 1; // 47
extern const FILT_MSG_ENTRY FILT_MSG_TABLE[FILT_MSG_TABLE_LEN];

inline constexpr uint32_t FILT_MAX_APP_ID = 0x0FFFFFFF; // largest application id of a user application

// What is wrong with a header. The first three are faults of its format, found before the receiver looks at
// the service state; the others are faults of its type or key, found after it (a service that has stopped
// meanwhile closes the connection silently instead).
enum class Filt_hdr_fault : uint8_t {
    none,
    out_of_sync,          // bytes read not 208, wrong code, type outside 1..46, or a null key the type needs
    incompatible_version, // version not 200
    bad_partition,        // the key names a partition outside 0..1023
    unexpected_request,   // the table's entry is empty (type 13)
    invalid_request,      // a reply type sent as a request
    obsolete_request,     // types 1, 2, 7 and 11
};

// Result of checking one header.
struct FILT_HDR_CHECK {
    Filt_hdr_fault fault;
    uint32_t nread;      // bytes read
    uint32_t code;       // header code as received (0 for bytes not received)
    uint32_t msg_type;   // message type as received
    uint32_t key_null;   // 1 when the key is null
    uint32_t version;    // version as received
    uint32_t partno;     // the key's partition when the fault is none or a type fault
    bool partno_clamped; // a store-test key named a partition of 1024 or more and was served by partition 0
};

// True for the faults of a header's format (checked before the service state).
bool Filt_hdr_fault_is_format(Filt_hdr_fault f);

// Checks a received header: nread bytes at bytes (at most 208 are looked at). With no format fault, the
// partition is worked out (store-test keys by their first object-id word, all others by the system's
// partition rule with the process's application-id switch). The header's 0xFFFE partition placement must
// already have been applied by the caller.
FILT_HDR_CHECK Filt_check_hdr(const void* bytes, size_t nread, bool ignore_key_appid);

// A key whose partition the server chooses among those it masters: key flag 0x20 with 0xFFFE in the low 16
// bits of the first object-id word.
bool Filt_key_wants_local_part(const VESK_OBJKEY& key);
// Puts the chosen partition (below 1024, or 0xFFFF when this host masters none, which then hashes like an
// unpinned key) into those 16 bits; the high 16 bits stay.
void Filt_key_set_local_part(VESK_OBJKEY* key, uint32_t part);

// The connection as its warnings name it.
struct FILT_CONN_ID {
    const char* peer; // client address text, or "local client"
    uint64_t dsc;     // connection descriptor id
    uint64_t hdl;     // connection handle
    uint32_t nreq;    // requests served so far
    int32_t pid;      // client pid of the last request
};

// Formats the warning of a fault into buf (NUL-terminated, cut at len); the number of characters it needs,
// or 0 for Filt_hdr_fault::none.
int Filt_hdr_warning(const FILT_HDR_CHECK& chk, const FILT_CONN_ID& conn, char* buf, size_t len);

// The application id whose permissions a request needs checked: 1 with *papp_id set when the type needs a
// permission and the id is in the user space (below 0x10000000); 0 when nothing is checked.
int Filt_msg_auth_app(const CLMSG_HDR* hdr, uint32_t* papp_id);

// Reply result code of a failed ticket check.
int32_t Filt_auth_ret_code(int auth_result);

// How a request from a remote client host counts the connection's client as a remote client.
enum class Filt_remcli : uint8_t {
    count,     // a client's own request: count the host as a remote client
    mark_only, // a server's request or a local client acting as remote: the connection is settled, uncounted
    later,     // system-space and gateway-list requests: decide on a later request
};
Filt_remcli Filt_remcli_class(const CLMSG_HDR* hdr);

// The operation word by which the request-display trace names a type ("reading", ...), or none.
const char* Filt_msg_display_verb(uint32_t msg_type);
