// The offset's samples, and the consumer's quiet moments.
#include "agent/server_clock.h"

namespace quorvel::fleet {

void server_clock::sample(std::int64_t server_ns, std::int64_t local_ns)
{
    const scoped_lock lock(mutex_);
    offset_ns_ = server_ns - local_ns;
    ++samples_;
}

bool server_clock::known() const
{
    const scoped_lock lock(mutex_);
    return samples_ != 0;
}

std::int64_t server_clock::offset_ns() const
{
    const scoped_lock lock(mutex_);
    return offset_ns_;
}

server_clock::figures server_clock::snapshot() const
{
    const scoped_lock lock(mutex_);
    return {offset_ns_, samples_};
}

void live_window::subscribed(bool quiet, steady::time_point now, std::uint64_t link)
{
    quiet_ = quiet;
    quiet_at_ = now;
    quiet_link_ = link;
}

void live_window::nothing_came(steady::time_point asked, std::uint64_t link_asked,
                               steady::time_point back, std::uint64_t link_back)
{
    quiet_ = back - asked < listening && link_back == link_asked;
    quiet_at_ = back;
    quiet_link_ = link_back;
}

bool live_window::batch_came(steady::time_point back, std::uint64_t link_back)
{
    const bool live = quiet_ && back - quiet_at_ < listening && link_back == quiet_link_;
    quiet_ = false;
    return live;
}

}  // namespace quorvel::fleet
