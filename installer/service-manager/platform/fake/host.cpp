// The fake backend: the service-start test and an in-process host driven by the test.
#include <thread>

#include "platform/fake/backend.hpp"

namespace velmora::platform {

// Answers the service-start question from the scripted world and runs a handler through a HostCore
// on a second thread, while the test's driver works the core from the calling thread. Reports are
// collected in the world under its mutex.
Result<bool> IsServiceProcess() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "IsServiceProcess")) return *e;
    return w.isService;
}

Err RunDispatcher(const std::string& serviceName, ServiceHandler& handler) {
    World& w = world();
    std::function<void(HostCore&)> driver;
    {
        std::lock_guard lock(w.m);
        w.events.push_back("RunDispatcher " + serviceName);
        if (Err e = detail::failing(w, "RunDispatcher")) return e;
        // Copied under the lock and called after its release, since the report callback locks the
        // same mutex.
        driver = w.driver;
    }
    HostCore core([&w](const ServiceStatus& s) {
        std::lock_guard lock(w.m);
        w.reports.push_back(s);
        w.events.push_back("report " + std::to_string(toUnderlying(s.state)) + " exit " +
                           std::to_string(s.win32ExitCode));
    });
    std::thread service([&] { core.run(handler, {serviceName}); });
    if (driver) driver(core);
    // The thread uses core and handler by reference, so it must end before this frame does.
    service.join();
    return std::nullopt;
}

}  // namespace velmora::platform
