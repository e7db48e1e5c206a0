// The console commands against the SCM: install, remove, start and stop.
#include "commands_windows.hpp"

#include "platform/cmdline.hpp"
#include "platform/format.hpp"
#include "platform/service_records.hpp"

namespace velmora {

Err withService(const std::string& name, const std::function<Err(const platform::ScHandle&)>& fn) {
    auto scm = platform::openSCManager(platform::scManagerAllAccess);
    if (!scm) return errorf("connect to SCM: %w", scm.error());
    auto service = platform::openService(scm.value(), name, platform::serviceAllAccess);
    if (!service) return errorf("open service %q: %w", name, service.error());
    return fn(service.value());  // the service handle closes before the SCM handle
}

namespace {

// Writes the entry that runs `program` in service mode, on an open SCM.
Err createEntry(const platform::ScHandle& scm, const std::string& program, const std::string& name,
                const std::string& exe, const std::string& logDir, const std::string& display,
                const std::string& desc) {
    platform::CreateServiceArgs args;
    args.name = name;
    args.displayName = display;
    args.desiredAccess = platform::serviceAllAccess;
    args.serviceType = platform::serviceWin32OwnProcess;
    args.startType = platform::serviceAutoStart;
    args.errorControl = platform::serviceErrorIgnore;
    args.binaryPath = serviceCommandLine(program, exe, logDir);
    auto service = platform::createService(scm, args);
    if (!service) return errorf("create service %q: %w", name, service.error());

    if (!desc.empty()) {
        if (Err err = platform::setDescription(service.value(), desc)) {
            // The description's failure is the one reported; a failed undo adds nothing to it.
            static_cast<void>(platform::deleteService(service.value()));
            return errorf("create service %q: %w", name, *err);
        }
    }
    return std::nullopt;
}

}  // namespace

Err install(const std::string& name, const std::string& exe, const std::string& logDir,
            const std::string& display, const std::string& desc) {
    auto scm = platform::openSCManager(platform::scManagerAllAccess);
    if (!scm) return errorf("connect to SCM: %w", scm.error());
    auto program = platform::executablePath();
    if (!program) return errorf("locate executable: %w", program.error());
    return createEntry(scm.value(), program.value(), name, exe, logDir, display, desc);
}

Err installProgram(const std::string& program, const std::string& name, const std::string& exe,
                   const std::string& logDir, const std::string& display, const std::string& desc) {
    auto scm = platform::openSCManager(platform::scManagerAllAccess);
    if (!scm) return errorf("connect to SCM: %w", scm.error());
    return createEntry(scm.value(), program, name, exe, logDir, display, desc);
}

Err remove(const std::string& name) {
    return withService(name, [](const platform::ScHandle& s) { return platform::deleteService(s); });
}

Err start(const std::string& name) {
    return withService(name, [](const platform::ScHandle& s) -> Err {
        if (Err err = platform::startService(s)) return errorf("start service: %w", *err);
        return waitForState(s, ServiceState::running);
    });
}

Err stop(const std::string& name) {
    return withService(name, [](const platform::ScHandle& s) -> Err {
        if (Err err = platform::sendStopControl(s)) return errorf("send stop control: %w", *err);
        return waitForState(s, ServiceState::stopped);
    });
}

Result<bool> pollService(const platform::ScHandle& service,
                         const std::function<Result<bool>(const platform::ServiceProcessStatus&)>& reached) {
    const platform::MonoTime deadline = platform::now().mono + stateWaitTimeout;
    while (platform::now().mono < deadline) {
        auto status = platform::queryServiceStatus(service);
        if (!status) return errorf("query service: %w", status.error());
        auto done = reached(status.value());
        if (!done) return done.error();
        if (done.value()) return true;
        platform::sleepFor(statePollInterval);
    }
    return false;
}

Err waitForState(const platform::ScHandle& service, ServiceState want) {
    auto reached = pollService(
        service, [want](const platform::ServiceProcessStatus& s) -> Result<bool> { return s.state == want; });
    if (!reached) return reached.error();
    if (!reached.value())
        return Error::make(format("service did not reach target state within %ds", stateWaitTimeout.count()));
    return std::nullopt;
}

}  // namespace velmora
