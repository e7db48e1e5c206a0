// The service host contract: status and control records, their codes, the queues between
// the host and the handler, and the host core that every backend's dispatcher drives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace velmora {

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct ServiceStatus {
    std::uint32_t state = 0;
    std::uint32_t accepts = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t processId = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ControlRequest {
    std::uint32_t command = 0;
    std::uint32_t eventType = 0;
    std::uintptr_t eventData = 0;
    ServiceStatus currentStatus;
    std::uintptr_t context = 0;
};

// A wake-up point for one waiting thread: raise() from any thread, wait() blocks until raised
// and then lowers it again. For handlers that wait on nothing but the control queue.
class Signal {
public:
    void raise();
    void wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// The host's control requests to the handler. It buffers nothing: put() waits until the
// handler has taken the request, or until the queue is closed (the request is then dropped).
class ControlQueue {
public:
    ControlQueue() = default;
    // `currentStatus` gives the host's last reported record; a request taken from the queue
    // carries the record of the moment it is taken, so an interrogation repeats what the SCM
    // was told last, also when a record was reported while the request waited.
    explicit ControlQueue(std::function<ServiceStatus()> currentStatus) : currentStatus_(std::move(currentStatus)) {}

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

// The handler that the host runs.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // Runs the service; gives (exit code is service-specific, exit code).
    virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, ControlQueue& req,
                                                   StatusQueue& status) = 0;
};

// What every backend's host shares: hands controls to the handler one at a time, reports
// each status record, remembers the last one for interrogations, and makes the last stopped
// report with the handler's exit code.
class HostCore {
public:
    // `report` passes one record to the SCM (or a test's collector). Only state, accepts,
    // checkPoint, waitHint and the exit codes of the record it is given are meant to be
    // reported; it is called from the handler's thread, never concurrently.
    explicit HostCore(std::function<void(const ServiceStatus&)> report);

    // Runs handler.Execute on the calling thread, then makes the last stopped report, then
    // returns Execute's result. Call once.
    std::pair<bool, std::uint32_t> run(ServiceHandler& handler, const std::vector<std::string>& args);

    // Hands one control over; it carries the last reported record as of the moment the handler
    // takes it. Blocks
    // until the handler takes it; returns false at once (dropped) once Execute has returned.
    // Calls are serialised.
    bool deliver(std::uint32_t command, std::uint32_t eventType = 0, std::uintptr_t eventData = 0,
                 std::uintptr_t context = 0);

    ServiceStatus lastReported() const;

private:
    void report(const ServiceStatus& status);

    std::function<void(const ServiceStatus&)> report_;
    mutable std::mutex m_;
    std::mutex deliverMutex_;
    ServiceStatus last_{SERVICE_STOPPED};
    ControlQueue req_;
};

}  // namespace velmora
