// The ticker and the waits that count its ticks.
#include "common/pacer.h"

#include <chrono>
#include <thread>

namespace quorvel::fleet {

void pacer::run()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
        {
            const scoped_lock lock(mutex_);
            if (stopping_)
                return;
            ++ticks_;
        }
        ticked_.notify_all();
    }
}

void pacer::stop()
{
    {
        const scoped_lock lock(mutex_);
        stopping_ = true;
    }
    ticked_.notify_all();
}

bool pacer::stopping() const
{
    const scoped_lock lock(mutex_);
    return stopping_;
}

bool pacer::wait(int ms, const std::function<bool()>& ready)
{
    const scoped_lock lock(mutex_);
    const std::uint64_t until = ticks_ + static_cast<std::uint64_t>(ms / tick_ms);
    while (!stopping_ && ticks_ < until && !(ready && ready()))
        ticked_.wait(mutex_);
    return stopping_;
}

void pacer::wake()
{
    {
        // Taken so that a wait between its look at `ready` and its sleep
        // cannot miss this.
        const scoped_lock lock(mutex_);
    }
    ticked_.notify_all();
}

}  // namespace quorvel::fleet
