// mgt_svr_cliinfo: the host's client information record (MGTI_CLI_INFO with the provider blobs its
// credential-file descriptors own) as the management service reads and changes it and as it travels between
// hosts: the checks of a record that arrives, the blobs that follow a record on a connection or in an
// inter-host message, masking of provider credentials for senders that may not see them, installing a record
// (the replaced blobs are freed), writing the client parameters file, and the merge of client statistics.
//
// The blobs of the state's record are Sys_malloc blocks that only a holder of the state's spin lock may read;
// everything that works on the record outside the lock works on a snapshot whose blob pointers point into
// texts of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/mgt_svr_int.h"

// ---- checks and blobs (pure)
// -------------------------------------------------------------------------------

// A record a management client stores (request 29): every store named 1 to 79 characters (not the
// remote-client access name, which belongs to client installations), and either a management port and 1 to 64
// gateways with an address and a port each, or a store-access descriptor of its name among at most 32. A
// store reached through a provider is rewritten to the one gateway 127.0.0.1, port 0, and management port 0.
// Blob pointers the record carries are cleared (they are the sender's). Null when it holds, else the reason.
const char* Svrmgt_cliset_check(MGTI_CLI_INFO* rec);
// A record another host sends (inter-host types 14 and 17): the counts within their arrays, names ending in
// their fields,
// no remote-client access store, and a descriptor for every provider store. Blob pointers are cleared. Null
// when it holds, else the reason.
const char* Svrmgt_cliinfo_shape_check(MGTI_CLI_INFO* rec);
// The descriptors whose blobs follow a (checked) record, in the order of its remote stores.
std::vector<ULONG> Svrmgt_blob_order(const MGTI_CLI_INFO& rec);
// Reads the blobs that follow a record through read (false: no more bytes) into new Sys_malloc blocks of the
// record's descriptors. Null when they are all there, else the reason (and nothing stays allocated).
const char* Svrmgt_read_blobs(MGTI_CLI_INFO* rec, const std::function<bool(void*, ULONG)>& read);
// Frees the blobs of a record (Sys_malloc blocks) and clears their pointers.
void Svrmgt_free_blobs(MGTI_CLI_INFO* rec);

// A record's blob texts in the order they follow it.
struct SVRMGT_BLOB {
    ULONG index;
    std::string text;
};
// Appends a blob header and text for each blob to out.
void Svrmgt_append_blobs(const std::vector<SVRMGT_BLOB>& blobs, std::vector<UCHAR>* out);
// How a credential is shown to a sender that may not see it: its length and the start of its SHA-256 digest.
std::string Svrmgt_masked(const std::string& secret);
// Replaces every provider parameter of a record, and every blob, with its masked form.
void Svrmgt_mask_credentials(MGTI_CLI_INFO* rec, std::vector<SVRMGT_BLOB>* blobs);

// Merges another active host's statistics entries (answer) into the local ones, entry by entry.
void Svrmgt_merge_clistats(MGTI_CLI_STATS* local, const MGTI_CLI_STATS& answer, bool local_active);

// ---- the state's record
// -------------------------------------------------------------------------------------

// A copy of the state's record (taken under its lock) whose blob pointers point into its own texts.
struct SVRMGT_CLICOPY {
    MGTI_CLI_INFO rec;
    MGTI_EXTRA_CLI_INFO extra;
    std::vector<SVRMGT_BLOB> blobs; // in the order they follow the record
    std::string texts[MGTI_MAX_STORE_ACC_DESCR];
};
std::unique_ptr<SVRMGT_CLICOPY> Svrmgt_cliinfo_snapshot(SVRMGT_STATE* ps);
// A copy of the state's record whose provider blobs are new blocks of its own, so that it can be changed and
// installed (installing frees the blobs of the record it replaces).
std::unique_ptr<MGTI_CLI_INFO> Svrmgt_cliinfo_owned_copy(SVRMGT_STATE* ps);
// Installs a record that owns its blobs (which the state takes over); the version word is stamped with the
// current time when stamp is set. The host's client-parameters version follows it unless keep_ver. The blobs
// of the replaced record are freed. Returns the version installed.
ULONG Svrmgt_cliinfo_install(SVRMGT_STATE* ps, MGTI_CLI_INFO* rec, bool stamp, bool keep_ver = false);
// Where the state's record that is written to the client parameters file came from.
enum class Svrmgt_cli_origin {
    // The daemon's own record, of which it changed only its part (the gateways it populated): the rest of
    // the record is what was read at start-up or taken since, and must not undo what the file holds now.
    own,
    // A newer record just taken from another host or stored by a management client: the group converges on
    // it, so the file takes its contents.
    copied,
};
// The record the daemon writes to the client parameters file after changing its own part, from its own record
// and the file as it is now. The daemon's part is what client information is about: the version word, the
// remote stores with their gateways, and the provider descriptors of remote stores (those the record names,
// and those the file names, so that a store dropped takes its descriptor along). The rest is the file's, which
// the client configuration commands and the key hashing switch may have changed on this host since the
// record was read: the general settings and client flags, the notification directives, the providers of
// stores that are no remote store of this daemon, and which provider is selected. The companion record
// (not_ready_timeout) is the file's too. Blob pointers of out are those of own and file, which keep them.
void Svrmgt_cliinfo_file_merge(const MGTI_CLI_INFO& own, const MGTI_CLI_INFO& file, MGTI_CLI_INFO* out);
// Serialises the daemon's writers of the client parameters file, each of which reads the file, changes its
// part and writes the whole file back. It may be taken while the state's spin lock is held; that lock is
// never taken while it is held.
std::mutex& Svrmgt_cli_file_lock();
// Writes the state's record to the client parameters file: the daemon's own record keeps the rest of the file
// as it is now (Svrmgt_cliinfo_file_merge); a copied record is written as it is, but for the optimized key
// hashing bit, which this daemon keeps in the file from its own switch while the record carries its sender's
// start-up bit. A missing file is written from the record alone; a file that is there but cannot be read is
// left alone. True, or false after logging event 7.
bool Svrmgt_cliinfo_write(SVRMGT_STATE* ps, Svrmgt_cli_origin origin);
// The inter-host message of a record: the 30752-byte message with the record (blob pointers cleared), then
// the blobs. The peer header is left for the sender.
std::vector<UCHAR> Svrmgt_cliinfo_msg(const SVRMGT_CLICOPY& c, ULONG msg_type);
// Takes the record of an inter-host message (type 14 or 17, len bytes in all): checked, with its blobs in new
// blocks. Null when it holds, else the reason.
const char* Svrmgt_cliinfo_from_msg(const UCHAR* msg, ULONG len, MGTI_CLI_INFO* rec);
