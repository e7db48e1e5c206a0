// The rendezvous between the host and the handler: the control queue (host to handler, with a
// watch guard) and the status queue (handler to host). Nothing is buffered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/service_records.hpp"

namespace velmora {

// The host's control requests to the handler. It buffers nothing: put() waits until the
// handler has taken the request, or until the queue is closed (the request is then dropped).
class ControlQueue {
public:
    ControlQueue() = default;
    // `currentStatus` gives the host's last reported record; a request taken from the queue
    // carries the record of the moment it is taken, so an interrogation repeats what the SCM
    // was told last, also when a record was reported while the request waited.
    explicit ControlQueue(std::function<ServiceStatus()> currentStatus)
        : currentStatus_(std::move(currentStatus)) {}

    // Host side. True when the handler took the request, false when it was dropped.
    bool put(const ControlRequest& request);
    // Handler side: the waiting request, if any; taking it releases the host's put().
    std::optional<ControlRequest> tryTake();
    // Handler side: while the returned guard lives, `onRequest` is called whenever a request
    // is waiting: at once when one waits already, else from the host's put(). It runs under
    // the queue's lock, so it must only wake somebody up. One watcher at a time.
    class Watch {
    public:
        Watch(Watch&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
        Watch& operator=(Watch&&) = delete;
        ~Watch() {
            if (queue_) queue_->unwatch();
        }

    private:
        friend class ControlQueue;
        explicit Watch(ControlQueue& queue) : queue_(&queue) {}
        ControlQueue* queue_;
    };
    [[nodiscard]] Watch watch(std::function<void()> onRequest);
    // Host side, once the handler has returned: drops a waiting request, refuses later ones.
    void close();

private:
    void unwatch();

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<ControlRequest> item_;
    std::uint64_t taken_ = 0;
    bool closed_ = false;
    std::function<void()> watcher_;
    std::function<ServiceStatus()> currentStatus_;
};

// The handler's status records to the host. send() returns once the host has reported the
// record, so nothing is ever buffered.
class StatusQueue {
public:
    explicit StatusQueue(std::function<void(const ServiceStatus&)> take) : take_(std::move(take)) {}
    void send(const ServiceStatus& status) { take_(status); }

private:
    std::function<void(const ServiceStatus&)> take_;
};

}  // namespace velmora
