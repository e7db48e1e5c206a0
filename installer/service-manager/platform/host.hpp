// The service host contract: the handler that the host runs and the host core that every
// backend's dispatcher drives.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_records.hpp"
#include "platform/sync.hpp"

namespace velmora {

// How a service run ended: its exit code, and whether that code is the service's own
// (reported as service-specific) rather than a Win32 error code.
struct ExecuteResult {
    bool serviceSpecific = false;
    std::uint32_t exitCode = 0;
    friend bool operator==(const ExecuteResult&, const ExecuteResult&) = default;
};

// The handler that the host runs.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // Runs the service.
    virtual ExecuteResult Execute(const std::vector<std::string>& args, ControlQueue& req,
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
    ExecuteResult run(ServiceHandler& handler, const std::vector<std::string>& args);

    // Hands one control over; it carries the last reported record as of the moment the handler
    // takes it. Blocks
    // until the handler takes it; returns false at once (dropped) once Execute has returned.
    // Calls are serialised.
    bool deliver(ServiceControl command, std::uint32_t eventType = 0, std::uintptr_t eventData = 0,
                 std::uintptr_t context = 0);

    ServiceStatus lastReported() const;

private:
    void report(const ServiceStatus& status);

    std::function<void(const ServiceStatus&)> report_;
    mutable std::mutex m_;
    std::mutex deliverMutex_;
    ServiceStatus last_{ServiceState::stopped};
    ControlQueue req_;
};

}  // namespace velmora
