// The ids of requests that may reach the agent twice. A caller sends its
// ban with an id of its own ("ban ADDRESS id=ID", local/verbs.h); when the
// agent does not answer within the caller's wait, the caller keeps the ban
// in the spool under the same id (spool.h). An agent that was stopped, and
// goes on, then finds the request both in its socket and in the spool. The
// first of the two to claim the id does the request; the other does nothing
// and takes the first one's result. An id is kept for ten minutes after its
// request was done, and at most 65,536 of them: the two ways meet within
// seconds of the agent's going on.
#pragma once

#include "tavro_fleet.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::fleet {

// Whether `text` has the form of a request's id: 8 to 64 letters, digits,
// '-' or '_' (new_request_id gives 32 hexadecimal digits).
bool is_request_id(const std::string& text);

// Any thread.
class request_ids {
public:
    // True when nobody had claimed `id`: the caller does the request, then
    // calls done. False when another did, or does.
    bool claim(const std::string& id) TAVRO_EXCLUDES(mutex_);
    // The request that the caller claimed as `id` is done, with `r`.
    void done(const std::string& id, agent::result r) TAVRO_EXCLUDES(mutex_);
    // The result of the request claimed as `id`, waiting at most `wait`
    // while it is under way. None when no request of that id is known, or
    // it is not done within the wait.
    std::optional<agent::result> result_of(const std::string& id, std::chrono::milliseconds wait)
        TAVRO_EXCLUDES(mutex_);

private:
    using steady = std::chrono::steady_clock;
    static constexpr std::size_t max_done = 65536;
    static constexpr std::chrono::minutes keep{10};

    // Forgets the ids done longer ago than `keep`, and the oldest beyond
    // max_done.
    void prune(steady::time_point now) TAVRO_REQUIRES(mutex_);

    annotated_mutex mutex_;
    std::condition_variable_any done_;  // signalled under mutex_ at each done
    // By id: the result once done, none while its request is under way.
    std::map<std::string, std::optional<agent::result>> ids_ TAVRO_GUARDED_BY(mutex_);
    // The ids done, oldest first, with when.
    std::deque<std::pair<steady::time_point, std::string>> done_order_ TAVRO_GUARDED_BY(mutex_);
};

}  // namespace quorvel::fleet
