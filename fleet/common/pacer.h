// The pace and the stop of the agent's threads. A ticker thread counts ticks,
// and every timed wait of the other threads counts them: a relative sleep is
// immune to steps of the wall clock, and an accelerated clock (libfaketime,
// in the tests) speeds it up as it speeds up the manager's sweeper; a
// condition variable's own timed wait has neither property on both clocks.
#pragma once

#include "tavro.h"

#include <condition_variable>
#include <cstdint>
#include <functional>

namespace quorvel::fleet {

class pacer {
public:
    static constexpr int tick_ms = 100;

    // The ticker thread's body: a tick every tick_ms until the stop.
    void run() TAVRO_EXCLUDES(mutex_);
    // Ends every wait, now and later, and the ticker. Any thread.
    void stop() TAVRO_EXCLUDES(mutex_);
    [[nodiscard]] bool stopping() const TAVRO_EXCLUDES(mutex_);
    // Waits `ms`, counted in ticks, or until the stop, or until `ready`
    // (called with the pacer's lock held, so it must take no lock that is
    // held around `wake`) is true. True when the stop ended the wait.
    bool wait(int ms, const std::function<bool()>& ready = nullptr) TAVRO_EXCLUDES(mutex_);
    // Wakes every wait to look at its `ready` again.
    void wake() TAVRO_EXCLUDES(mutex_);

private:
    mutable annotated_mutex mutex_;
    std::condition_variable_any ticked_;
    bool stopping_ TAVRO_GUARDED_BY(mutex_) = false;
    std::uint64_t ticks_ TAVRO_GUARDED_BY(mutex_) = 0;
};

}  // namespace quorvel::fleet
