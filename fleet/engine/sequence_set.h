// A set of stream sequences kept as runs: the sequences that the durable
// consumer delivered arrive mostly in order, so a run of any length costs
// one entry, and a flood of junk costs no memory a message.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace quorvel::fleet {

class sequence_set {
public:
    void insert(std::uint64_t seq)
    {
        if (contains(seq))
            return;
        // The run that ends just before `seq`, if any, grows by it.
        auto after = runs_.upper_bound(seq);
        if (after != runs_.begin()) {
            auto before = std::prev(after);
            if (before->second + 1 == seq) {
                before->second = seq;
                if (after != runs_.end() && after->first == seq + 1) {
                    before->second = after->second;
                    runs_.erase(after);
                }
                return;
            }
        }
        // Else the run that begins just after it, or a run of its own.
        if (after != runs_.end() && after->first == seq + 1) {
            const std::uint64_t last = after->second;
            runs_.erase(after);
            runs_[seq] = last;
            return;
        }
        runs_[seq] = seq;
    }

    [[nodiscard]] bool contains(std::uint64_t seq) const
    {
        auto after = runs_.upper_bound(seq);
        return after != runs_.begin() && std::prev(after)->second >= seq;
    }

    // The first sequence at or after `seq` that the set does not hold.
    [[nodiscard]] std::uint64_t first_missing_from(std::uint64_t seq) const
    {
        auto after = runs_.upper_bound(seq);
        if (after != runs_.begin() && std::prev(after)->second >= seq)
            return std::prev(after)->second + 1;
        return seq;
    }

    // Forgets every sequence below `seq`.
    void erase_below(std::uint64_t seq)
    {
        auto it = runs_.begin();
        while (it != runs_.end() && it->second < seq)
            it = runs_.erase(it);
        if (it != runs_.end() && it->first < seq) {
            const std::uint64_t last = it->second;
            runs_.erase(it);
            runs_[seq] = last;
        }
    }

    // The runs held: what the set costs.
    [[nodiscard]] std::size_t runs() const { return runs_.size(); }

private:
    std::map<std::uint64_t, std::uint64_t> runs_;  // first -> last, disjoint, not adjacent
};

}  // namespace quorvel::fleet
