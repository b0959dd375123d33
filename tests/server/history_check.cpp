#include "history_check.h"

#include <algorithm>

namespace vesk_history {

namespace {

// The verdict on one key given all its attempts.
void check_key(const std::string& key, const std::vector<const Attempt*>& tries,
               const std::optional<std::string>& found, Report& r) {
    const Attempt* last = nullptr; // the acknowledged write that started last
    for (const Attempt* a : tries)
        if (a->result == Outcome::acked) {
            r.acked++;
            if (last == nullptr || a->start > last->start)
                last = a;
        }
    if (!found) {
        const bool removed = last == nullptr || last->removes ||
                             std::any_of(tries.begin(), tries.end(), [&](const Attempt* a) {
                                 return a->removes && a->end >= last->start;
                             });
        if (!removed)
            r.violations.push_back({key, "", last->value, "missing"});
        return;
    }
    // The value may come from any attempt that wrote it and had not ended when the last acknowledged write
    // started (values are meant to be unique; a repeated one counts if any of its attempts may stand).
    bool known = false, may_stand = false;
    for (const Attempt* a : tries)
        if (!a->removes && a->value == *found) {
            known = true;
            if (last == nullptr || a->end >= last->start)
                may_stand = true;
        }
    if (!known)
        r.violations.push_back({key, *found, last ? last->value : "", "unknown value"});
    else if (!may_stand)
        r.violations.push_back({key, *found, last->value, "older value"});
}

} // namespace

Report check(const std::vector<Attempt>& attempts,
             const std::map<std::string, std::optional<std::string>>& final_reads) {
    std::map<std::string, std::vector<const Attempt*>> by_key;
    for (const Attempt& a : attempts)
        by_key[a.key].push_back(&a);
    Report r;
    for (const auto& [key, tries] : by_key) {
        r.keys++;
        auto it = final_reads.find(key);
        check_key(key, tries, it == final_reads.end() ? std::nullopt : it->second, r);
    }
    return r;
}

std::string describe(const Violation& v) {
    return v.key + ": " + v.what + " (holds \"" + v.found + "\", last acknowledged \"" + v.expected + "\")";
}

} // namespace vesk_history
