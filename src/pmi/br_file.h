// br_file: what the backup/restore module reads from and writes to files and directories, as pure functions
// apart from the store and the invocation worker: backup file names and backup sets, the object classes,
// the checks of a record read back from a backup file and the put it becomes, the selection of records by a
// restore, the restore file list that the hosts of one directory claim files from, and the confinement of
// backup directories to the backup root. Backup files and the restore file list are outside input: every
// length and field is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/seri.h"
#include "vesk/br.h"

// ---- Names ---------------------------------------------------------------------------------------------

#define BR_FILE_PREFIX "vesk_backup_"
#define BR_FILE_PREFIX_LEN 12
#define BR_LOCK_FILE_PREFIX "vesk_restore_lock_"
#define BR_ROOT_DIR_NAME "backup"
#define BR_MAX_FILE_NAME_BASE_LEN 141
#define BR_TIMESTAMP_CHARS 19

// "vesk_backup_" + file id + "_": the names of one backup set.
std::string Br_file_name_base(std::string_view file_id);
// The name of a host's backup file: base, host address text, "_", sequence number, ".bak".
std::string Br_backup_file_name(std::string_view base, std::string_view host_addr_a, uint32_t seq);

// A backup file name taken apart: "vesk_backup_" set_id "_" host "_" seq ".bak". False for any other name
// (the name of a file left by another program in the directory, or the prefix alone).
struct Br_file_name_parts {
    std::string set_id; // the operation's file id (with its timestamp)
    uint32_t host_addr_h = 0;
    uint32_t seq = 0;
};
bool Br_parse_backup_file_name(std::string_view name, Br_file_name_parts* out);

// The writing host named by a backup file name, or 0 (also for the bare prefix "vesk_backup_").
uint32_t Br_restore_get_host_addr_h_from_file_name(std::string_view name);

// The one backup set a restore takes from a directory's names: the set whose file id is file_id; when there
// is none, the newest set made with file_id and a timestamp; without file_id the only set, or the newest
// timestamped one. False with *pambiguous when several sets qualify and none is the newest; false without
// it when no set qualifies. (A set id may be empty: a backup without file id and timestamp.)
bool Br_choose_restore_set(std::span<const std::string> names, std::string_view file_id,
                           std::string* pset_out, bool* pambiguous);

// ---- Object classes ------------------------------------------------------------------------------------

#define BR_READ_MARK 0x70000000u
#define BR_APPID_NAMES 0x30000001u
#define BR_RA_TYPE_SUPPORT 0u
#define BR_RA_TYPE_CHUNK 1u
#define BR_RA_TYPE_SUPPORT_RESTORED 2u
#define BR_RA_FIRST_SEQNO 0xFFFFFFFAu
#define BR_RA_CHKHDR_CODE 0xA5A50812u
#define BR_MAX_NPART 1024u

// internal: the store's companions of an object (its key string, its further parents, its back-store and
// read-through companions; they come back with the object's own put) and the working objects of
// invocations and of backup and restore themselves; never backed up or restored.
enum class Br_class { user, name, depy, ra, internal, other };
// The class of an object by its key's application id as the backup's evaluation gets it (user objects
// carry the read mark) or as a record holds it (user objects plain).
Br_class Br_class_of_eval_key(uint32_t app_id, uint32_t ra_appid);
Br_class Br_class_of_record_key(uint32_t app_id, uint32_t ra_appid);

// ---- Records read back ---------------------------------------------------------------------------------

// The further parents of an object (beyond the two of its metadata) travel in the record: the descriptor's
// parents_len counts their bytes, which follow the object's data inside the data part.
#define BR_PARENT_KEY_LEN 40u
#define BR_MAX_PARENTS 0xFFFFu

// What one record becomes in the store.
struct Br_put {
    bool is_chunk = false;       // a Redis-protocol chunk: put as it is, without parameters and metadata
    VESK_OBJKEY key{};           // the key to put under (user objects with the read mark)
    const void* pdata = nullptr; // the object's data (without the further parents)
    uint32_t data_len = 0;
    const void* pkeystring = nullptr;
    uint32_t keystring_len = 0;
    const void* pprop_spec = nullptr;
    uint32_t prop_spec_len = 0;
    const void* pparents = nullptr; // the further parent keys
    uint32_t parents_len = 0;
    VESKLIB_OBJ_PARAMS_EXT params{};
    VESK_OBJ_METADATA metadata{};
};

// Checks a record that the record reader accepted and builds its put. False for a damaged record: the key
// string and the key's string flag disagree, a part's length and its pointer disagree, a timeout of another
// granularity or out of range, a parent count that the record does not carry, a Redis-protocol key that is
// not one.
bool Br_record_to_put(const SERI_OBJ* prec, uint32_t ra_appid, Br_put* out);

// What a restore does with a record.
enum class Br_select { put, depy_counted, name_skipped, depy_skipped, user_skipped };
Br_select Br_restore_select(const SERI_OBJ* prec, uint32_t app_id, const BR_QUERY_SPEC* pquery,
                            uint32_t ra_appid);

// ---- The restore file list -----------------------------------------------------------------------------

enum BR_RESTORE_FILE_STATUS : uint32_t {
    BR_RESTORE_FILE_UNCLAIMED = 0,
    BR_RESTORE_FILE_IN_PROGRESS = 1,
    BR_RESTORE_FILE_COMPLETED_SUCCESS = 2,
    BR_RESTORE_FILE_COMPLETED_FAILURE = 3,
};

struct BR_RESTORE_FILE_ENTRY {
    char file_path[256];
    uint32_t status;
    uint32_t src_host_addr_h;
    uint32_t clm_host_addr_h;
};
static_assert(sizeof(BR_RESTORE_FILE_ENTRY) == 268);
static_assert(offsetof(BR_RESTORE_FILE_ENTRY, status) == 256);
static_assert(offsetof(BR_RESTORE_FILE_ENTRY, src_host_addr_h) == 260);
static_assert(offsetof(BR_RESTORE_FILE_ENTRY, clm_host_addr_h) == 264);

// Builds the list of a directory's backup files (dir_path with its trailing '/', then each name). False when
// a path would not fit.
bool Br_build_file_list(std::string_view dir_path, std::span<const std::string> names,
                        std::vector<BR_RESTORE_FILE_ENTRY>* out);

// One claiming round over the list as read from the directory lock object: marks the previous file
// complete and claims the next (own files first). The list comes from the store, so its length and every
// entry are checked. -1: damaged list (length not a multiple of 268, previous index out of range);
// 0: nothing left; 1: *pclaimed names the claimed entry.
int Br_claim_next(std::span<uint8_t> list, uint32_t host_addr_h, bool has_prev, uint32_t prev_index,
                  uint32_t* pclaimed);

// The file name a claimed entry names: the part after the last '/', which must be a backup file name of
// the directory (never a path). Empty when it is not.
std::string Br_entry_file_name(const BR_RESTORE_FILE_ENTRY& e);

// ---- Backup directories --------------------------------------------------------------------------------

// The path below the backup root that a user's directory names: a relative path as it is, an absolute
// path only when it lies inside root_abs (the root's absolute path, without trailing '/'). Empty parts,
// "." and ".." are refused, as are paths of 128 characters or more. "" (the root itself) is allowed.
bool Br_dir_rel_path(std::string_view root_abs, std::string_view user_path, std::string* prel_out);

// Opens (for a backup, creating it and its parents) the directory rel below the root's descriptor, without
// following a symbolic link or a ".." out of it. 1 with *pfd; 0 when it does not exist (restore); -1 when it
// cannot be opened or leads out of the root.
int Br_dir_open(int root_fd, const std::string& rel, bool create, int* pfd);
