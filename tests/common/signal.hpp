// A wake-up point for one waiting thread, for the test handlers that wait on nothing but the
// control queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {

// raise() from any thread; wait() blocks until raised and then lowers it again.
class Signal {
public:
    void raise() {
        std::lock_guard lock(m_);
        raised_ = true;
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return raised_; });
        raised_ = false;
    }

    // As wait(), for at most `limit`: false, and still lowered, when it was not raised in time.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return raised_; })) return false;
        raised_ = false;
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace velmora
