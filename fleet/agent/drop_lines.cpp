// The lines of dropped messages.
#include "agent/drop_lines.h"

#include "common/output.h"

namespace quorvel::fleet {

void drop_lines::dropped(const std::string& subject, const std::string& why)
{
    const std::string& key =
        subjects_.size() < max_subjects || subjects_.count(subject) != 0 ? subject
                                                                          : "other subjects";
    subject_drops& d = subjects_[key];
    ++d.total;
    if (d.total == 1) {
        say_error("dropped a message on " + key + ": " + why);
        d.told = steady::now();
        return;
    }
    ++d.untold;
    d.last_why = why;
}

void drop_lines::report(bool all)
{
    const auto now = steady::now();
    for (auto& [subject, d] : subjects_) {
        if (d.untold == 0 || (!all && now - d.told < std::chrono::minutes(1)))
            continue;
        say_error("dropped " + std::to_string(d.untold) + " more messages on " + subject + " (" +
                  std::to_string(d.total) + " in all), the last: " + d.last_why);
        d.untold = 0;
        d.told = now;
    }
}

}  // namespace quorvel::fleet
