// A wake-up point for one waiting thread, for the test handlers that wait on nothing but the
// control queue.
#pragma once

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

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace velmora
