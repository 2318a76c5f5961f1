// The lines of dropped messages, kept few whatever comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace quorvel::fleet {

// The lines of dropped messages: the first of each subject at once, then a
// count, at most one line a minute for it, so that a flood of junk costs no
// line a message. The consumer thread's.
class drop_lines {
public:
    void dropped(const std::string& subject, const std::string& why);
    // One line for each subject with drops not yet told, when its minute is
    // over; `all`: now.
    void report(bool all);

private:
    using steady = std::chrono::steady_clock;
    struct subject_drops {
        std::uint64_t untold = 0;
        std::uint64_t total = 0;
        std::string last_why;
        steady::time_point told{};
    };
    // Subjects are outside input: past this many, the rest share one entry.
    static constexpr std::size_t max_subjects = 1024;
    std::map<std::string, subject_drops> subjects_;
};

}  // namespace quorvel::fleet
