#include "history_check.h"

#include <algorithm>
#include <set>

namespace vesk_history {

namespace {

constexpr int64_t kNever = INT64_MAX; // the time of a final read: after every attempt

// The verdict on one read of a key given all its attempts: a read that began at `from` and ended at `to`
// (a final read: both never). Only writes acknowledged before the read began bind it; only attempts that
// began before it ended can have been seen.
void check_key(const std::string& key, const std::vector<const Attempt*>& tries,
               const std::optional<std::string>& found, int64_t from, int64_t to, Report& r) {
    const Attempt* last = nullptr; // the acknowledged write that started last
    for (const Attempt* a : tries)
        if (a->result == Outcome::acked && a->end < from && (last == nullptr || a->start > last->start))
            last = a;
    auto may_stand = [&](const Attempt* a) {
        return a->start < to && (last == nullptr || a->end >= last->start);
    };
    const int64_t at = from == kNever ? 0 : from;
    if (!found) {
        const bool removed = last == nullptr || last->removes ||
                             std::any_of(tries.begin(), tries.end(),
                                         [&](const Attempt* a) { return a->removes && may_stand(a); });
        if (!removed)
            r.violations.push_back({key, "", last->value, "missing", at});
        return;
    }
    // The value may come from any attempt that wrote it and may stand (values are meant to be unique; a
    // repeated one counts if any of its attempts may stand).
    bool known = false, stands = false;
    for (const Attempt* a : tries)
        if (!a->removes && a->value == *found && a->start < to) {
            known = true;
            stands = stands || may_stand(a);
        }
    if (!known)
        r.violations.push_back({key, *found, last ? last->value : "", "unknown value", at});
    else if (!stands)
        r.violations.push_back({key, *found, last->value, "older value", at});
}

std::map<std::string, std::vector<const Attempt*>> by_key(const std::vector<Attempt>& attempts) {
    std::map<std::string, std::vector<const Attempt*>> out;
    for (const Attempt& a : attempts)
        out[a.key].push_back(&a);
    return out;
}

} // namespace

Report check(const std::vector<Attempt>& attempts,
             const std::map<std::string, std::optional<std::string>>& final_reads) {
    Report r;
    for (const auto& [key, tries] : by_key(attempts)) {
        r.keys++;
        r.acked += size_t(std::count_if(tries.begin(), tries.end(),
                                        [](const Attempt* a) { return a->result == Outcome::acked; }));
        auto it = final_reads.find(key);
        check_key(key, tries, it == final_reads.end() ? std::nullopt : it->second, kNever, kNever, r);
    }
    return r;
}

Report check_reads(const std::vector<Attempt>& attempts, const std::vector<Read>& reads) {
    const auto keys = by_key(attempts);
    const std::vector<const Attempt*> none;
    Report r;
    std::set<std::string> seen;
    for (const Read& rd : reads) {
        r.keys += seen.insert(rd.key).second;
        auto it = keys.find(rd.key);
        check_key(rd.key, it == keys.end() ? none : it->second, rd.value, rd.start, rd.end, r);
    }
    return r;
}

std::string describe(const Violation& v) {
    return v.key + ": " + v.what + (v.read_at ? " read at " + std::to_string(v.read_at) : std::string()) +
           " (holds \"" + v.found + "\", last acknowledged \"" + v.expected + "\")";
}

} // namespace vesk_history
