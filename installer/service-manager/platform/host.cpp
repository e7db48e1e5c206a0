// The host core: hands controls over, reports status records, makes the last stopped report.
#include "platform/host.hpp"

namespace velmora {

HostCore::HostCore(std::function<void(const ServiceStatus&)> report)
    : report_(std::move(report)), req_([this] { return lastReported(); }) {}

void HostCore::report(const ServiceStatus& status) {
    // Only these fields reach the SCM; the record's own exit codes and process id do not.
    ServiceStatus reported;
    reported.state = status.state;
    reported.accepts = status.accepts;
    reported.checkPoint = status.checkPoint;
    reported.waitHint = status.waitHint;
    std::lock_guard lock(m_);
    report_(reported);
    last_ = reported;
}

ExecuteResult HostCore::run(ServiceHandler& handler, const std::vector<std::string>& args) {
    StatusQueue status([this](const ServiceStatus& s) { report(s); });
    const auto result = handler.Execute(args, req_, status);
    // A control still waiting now has nobody to take it: drop it so the dispatcher can return.
    req_.close();
    ServiceStatus last;
    last.state = ServiceState::stopped;
    if (result.exitCode != 0) {
        if (result.serviceSpecific) {
            last.win32ExitCode = errorServiceSpecificError;
            last.serviceSpecificExitCode = result.exitCode;
        } else {
            last.win32ExitCode = result.exitCode;
        }
    }
    {
        std::lock_guard lock(m_);
        report_(last);
        last_ = last;
    }
    return result;
}

bool HostCore::deliver(ServiceControl command, std::uint32_t eventType, std::uintptr_t eventData,
                       std::uintptr_t context) {
    std::lock_guard serial(deliverMutex_);
    ControlRequest request;
    request.command = command;
    request.eventType = eventType;
    request.eventData = eventData;
    request.context = context;
    return req_.put(request);
}

ServiceStatus HostCore::lastReported() const {
    std::lock_guard lock(m_);
    return last_;
}

}  // namespace velmora
