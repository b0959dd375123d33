// A history checker for the store's promise under failure: every client attempt to write a key (its value,
// when it started and ended, and what the client was told) and the value each key holds once the store has
// settled. A key must hold the value of its last acknowledged write, or of an attempt (acknowledged or not)
// that had not ended when that write started: such an attempt may still take effect after it. An older value
// means an acknowledged write was lost or reverted; a missing key means it was lost outright. A removal is an
// attempt too: a key is absent rightly when its last acknowledged attempt removed it or a removal that had
// not ended when that attempt started may have taken effect after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk_history {

enum class Outcome { acked, failed, timed_out };

struct Attempt {
    std::string key, value;
    int64_t start = 0, end = 0; // one clock for every writer (microseconds); an unfinished attempt ends never
    Outcome result = Outcome::failed;
    bool removes = false; // the attempt removes the key (its value only names the attempt)
};

// A read made while the attempts went on (same clock): what it returned (nullopt: the key did not exist).
struct Read {
    std::string key;
    std::optional<std::string> value;
    int64_t start = 0, end = 0;
};

struct Violation {
    std::string key;
    std::string found;    // the value read back ("" when missing)
    std::string expected; // the value of the key's last acknowledged write
    std::string what;     // "older value", "missing" or "unknown value"
    int64_t read_at = 0;  // when the read began (reads made during the run)
};

struct Report {
    size_t keys = 0;
    size_t acked = 0; // acknowledged writes the check covered
    std::vector<Violation> violations;
};

// final_reads: every key's value after the store settled (nullopt: the key does not exist). A key written
// but absent from final_reads counts as missing.
Report check(const std::vector<Attempt>& attempts,
             const std::map<std::string, std::optional<std::string>>& final_reads);

// Every read made during the run against the attempts; keys counts the keys read, acked stays 0.
Report check_reads(const std::vector<Attempt>& attempts, const std::vector<Read>& reads);

std::string describe(const Violation& v);

} // namespace vesk_history
