// Redis-protocol support library: the stream value shared by the stream commands, serialization, copying and
// sizing. Not part of the library's interface.
//
// Entries live in nodes of at most kNodeEntries entries (and about kNodeBytes bytes), keyed by the ID of
// their first entry. A node is one buffer of entries one after another: a flag byte (deleted or not), the ID
// as the milliseconds after the node's first ID and the sequence number (varints), the count of field and
// value elements (varint) and those elements (varint length and bytes). A deleted entry keeps its place until
// its node empties; trimming with "~" removes whole nodes only.
#pragma once

#include "resp/resp_int.h"

#include <compare>
#include <optional>

namespace ra {

struct StreamID {
    uint64_t ms = 0, seq = 0;
    friend bool operator==(const StreamID&, const StreamID&) = default;
    friend auto operator<=>(const StreamID&, const StreamID&) = default;
    bool zero() const { return ms == 0 && seq == 0; }
    std::string text() const { return std::to_string(ms) + "-" + std::to_string(seq); }
    static StreamID max() { return {UINT64_MAX, UINT64_MAX}; }
};

constexpr uint32_t kNodeEntries = 100;
constexpr size_t kNodeBytes = 4096;

struct StreamNode {
    std::string buf;
    uint32_t live = 0;  // entries not deleted
    uint32_t total = 0; // entries, deleted ones included
};

// One entry as read from its node.
struct StreamEntry {
    StreamID id;
    bool deleted = false;
    uint64_t nfields = 0; // elements: fields and values
    const char* fields = nullptr;
    const char* at = nullptr;   // the entry's flag byte
    const char* next = nullptr; // the following entry
};

struct StreamConsumer;
// A delivered entry not yet acknowledged.
struct StreamNack {
    int64_t delivery_time = 0; // ms
    uint64_t delivery_count = 0;
    StreamConsumer* consumer = nullptr;
};
struct StreamConsumer {
    std::string name;
    int64_t seen_time = 0;
    std::map<StreamID, StreamNack*> pel;
};
struct StreamGroup {
    StreamID last_id;
    int64_t entries_read = -1; // -1: unknown
    std::map<StreamID, StreamNack> pel;
    std::map<std::string, std::unique_ptr<StreamConsumer>> consumers; // in byte order of their names
};

struct StreamT {
    std::map<StreamID, StreamNode> nodes;
    uint64_t length = 0;
    uint64_t entries_added = 0;
    StreamID last_id;     // last ID made, also after its entry went
    StreamID max_deleted; // largest ID removed by XDEL
    std::map<std::string, std::unique_ptr<StreamGroup>> groups;

    StreamT() = default;
    StreamT(const StreamT& o); // deep copy: groups and consumers included
    StreamT& operator=(const StreamT&) = delete;
};

StreamT& stream_of(Entry* e);
const StreamT& stream_of(const Entry* e);
Entry* create_stream(Db* db, std::string_view key);

// Entries.
const char* read_entry(StreamID base, const char* p, StreamEntry& out);
void append_entry(StreamT& s, StreamID id, const Args& a, size_t first_field, size_t nfields);
// One entry more at the end of a node whose first ID is base; every entry of a node, deleted ones included.
void node_append(StreamNode& n, StreamID base, StreamID id, bool deleted, const std::string_view* fields,
                 size_t nfields);
void node_entries(const std::pair<const StreamID, StreamNode>& n,
                  const std::function<bool(const StreamEntry&)>& fn);
bool find_entry(const StreamT& s, StreamID id, StreamEntry* out = nullptr);
bool delete_entry_id(StreamT& s, StreamID id); // marks it deleted; an emptied node goes
StreamID first_entry_id(const StreamT& s);     // 0-0 when empty
StreamID last_entry_id(const StreamT& s);      // 0-0 when empty
// Visits live entries with lo <= id <= hi in order (rev: descending) until fn answers false.
void walk_entries(const StreamT& s, StreamID lo, StreamID hi, bool rev,
                  const std::function<bool(const StreamEntry&)>& fn);
void reply_entry(RaClient* c, const StreamEntry& e);
// An array whose elements fill adds, answering how many.
void add_counted_array(RaClient* c, const std::function<long long()>& fill);
size_t stream_bytes(const StreamT& s);

// Consumer-group accounting: the read counter of an entry (-1 when it cannot be known), whether entries
// were deleted at or after an ID, and a group's lag (none when unknown; a counter set by hand past the
// entries added makes it negative).
int64_t estimate_entries_read(const StreamT& s, StreamID id);
bool has_tombstones_from(const StreamT& s, StreamID start);
std::optional<int64_t> group_lag(const StreamT& s, const StreamGroup& g);

// Arguments.
// An ID "ms" or "ms-seq"; a missing sequence is missing_seq. "-" and "+" (with min_max) are the least and
// the greatest ID.
bool parse_stream_id(std::string_view s, StreamID& id, uint64_t missing_seq, bool min_max = false);
void reply_invalid_id(RaClient* c);
// The IDs from position from to the end (XDEL, XACK); false with the error sent.
bool parse_stream_ids(RaClient* c, const Args& a, size_t from, std::vector<StreamID>& ids);
// The end of a range: an ID, "-" or "+", or "(" before an ID for an exclusive end; false with the error sent.
bool parse_range_end(RaClient* c, std::string_view s, bool start, StreamID& id);
// The clock a stream command runs with: the time the dispatcher appended (taken off a), or now.
int64_t cmd_clock(RaClient* c, Args& a);
Entry* stream_at(RaClient* c, Db* db, std::string_view key, bool& wrong);
void stream_changed(Db* db, Entry* e);

// Trimming: MAXLEN or MINID, exact or "~" (whole nodes, at most limit entries; 0 = no limit).
struct TrimSpec {
    enum class By { None, MaxLen, MinId } by = By::None;
    bool approx = false;
    long long maxlen = 0;
    StreamID minid;
    long long limit = -1; // -1: not given
};
// Parses one trim option at a[i] (moving i past its words): 1 taken, 0 not a trim option, -1 error sent.
int parse_trim_option(RaClient* c, const Args& a, size_t& i, TrimSpec& t);
bool check_trim(RaClient* c, const TrimSpec& t);
uint64_t trim_stream(StreamT& s, const TrimSpec& t);

void register_stream_group_commands(std::vector<Cmd>& t);

} // namespace ra
