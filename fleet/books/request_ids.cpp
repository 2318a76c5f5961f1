// The ids of requests that may reach the agent twice.
#include "books/request_ids.h"

#include <algorithm>

namespace quorvel::fleet {

bool is_request_id(const std::string& text)
{
    return text.size() >= 8 && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_';
           });
}

bool request_ids::claim(const std::string& id)
{
    const scoped_lock lock(mutex_);
    prune(steady::now());
    return ids_.emplace(id, std::nullopt).second;
}

void request_ids::done(const std::string& id, agent::result r)
{
    {
        const scoped_lock lock(mutex_);
        ids_[id] = r;
        done_order_.emplace_back(steady::now(), id);
    }
    done_.notify_all();
}

std::optional<agent::result> request_ids::result_of(const std::string& id,
                                                    std::chrono::milliseconds wait)
{
    const auto until = steady::now() + wait;
    const scoped_lock lock(mutex_);
    for (;;) {
        const auto it = ids_.find(id);
        if (it == ids_.end() || it->second || steady::now() >= until)
            return it == ids_.end() ? std::nullopt : it->second;
        done_.wait_until(mutex_, until);
    }
}

void request_ids::prune(steady::time_point now)
{
    while (!done_order_.empty() &&
           (done_order_.size() > max_done || now - done_order_.front().first > keep)) {
        ids_.erase(done_order_.front().second);
        done_order_.pop_front();
    }
}

}  // namespace quorvel::fleet
