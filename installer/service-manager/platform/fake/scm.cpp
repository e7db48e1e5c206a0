// The fake backend: the SCM client over scripted services and states.
#include "platform/fake/backend.hpp"

namespace velmora::platform {

// Plays the service control manager over the shared world: a set of service names, a list of
// states to report and an event log that tests can read. Each client call locks the world, logs
// itself, then gives any scripted failure before it changes anything, so a failed call still
// leaves its event. Handles carry the service name, which is how later calls know their target.
void ScTraits::close(ScState* s) noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("CloseServiceHandle " + s->what);
    }
    delete s;
}

namespace {
// The caller must already hold w.m, which is not recursive. The increment here is undone by
// ScTraits::close.
Result<ScHandle> newScHandle(World& w, std::string what, std::string name) {
    ++w.handles;
    w.events.push_back("open " + what);
    return ScHandle(new ScState{std::move(what), std::move(name)});
}
}  // namespace

Result<ScHandle> openSCManager(std::uint32_t access) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("OpenSCManager access=" + std::to_string(access));
    if (Err e = detail::failing(w, "openSCManager")) return *e;
    return newScHandle(w, "scm", "");
}

Result<ScHandle> openService(const ScHandle&, const std::string& name, std::uint32_t access) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("OpenService " + name + " access=" + std::to_string(access));
    if (Err e = detail::failing(w, "openService")) return *e;
    // A scripted failure wins over this lookup, so a test can make even an existing service fail
    // to open.
    if (!w.services.count(name)) return osError(1060);
    return newScHandle(w, "service " + name, name);
}

Result<ScHandle> createService(const ScHandle&, const CreateServiceArgs& args) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("CreateService " + args.name);
    if (Err e = detail::failing(w, "createService")) return *e;
    if (w.services.count(args.name)) return osError(1073);
    w.services.insert(args.name);
    w.configs[args.name] = ServiceConfig{args.binaryPath, args.displayName, "", args.startType};
    w.created.push_back(args);
    return newScHandle(w, "service " + args.name, args.name);
}

Err setDescription(const ScHandle& service, const std::string& description) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("ChangeServiceConfig2 " + service->name);
    if (Err e = detail::failing(w, "setDescription")) return e;
    w.descriptions[service->name] = description;
    w.configs[service->name].description = description;
    return std::nullopt;
}

Err deleteService(const ScHandle& service) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("DeleteService " + service->name);
    if (Err e = detail::failing(w, "deleteService")) return e;
    w.services.erase(service->name);
    w.configs.erase(service->name);
    return std::nullopt;
}

Err startService(const ScHandle& service) {
    World& w = world();
    std::function<void()> hook;
    {
        std::lock_guard lock(w.m);
        w.events.push_back("StartService " + service->name);
        if (Err e = detail::failing(w, "startService")) return e;
        hook = w.startHook;
    }
    if (hook) hook();
    return std::nullopt;
}

Err sendStopControl(const ScHandle& service) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("ControlService " + service->name);
    return detail::failing(w, "sendStop");
}

Result<ServiceProcessStatus> queryServiceStatus(const ScHandle&) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("QueryServiceStatusEx at " + std::to_string(w.mono.time_since_epoch().count()));
    if (Err e = detail::failing(w, "queryState")) return *e;
    const ServiceProcessStatus status = w.statuses[std::min(w.stateIndex, w.statuses.size() - 1)];
    ++w.stateIndex;
    return status;
}

Result<ServiceConfig> queryServiceConfig(const ScHandle& service) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("QueryServiceConfig " + service->name);
    if (Err e = detail::failing(w, "queryConfig")) return *e;
    return w.configs[service->name];
}

Err changeServiceBinaryPath(const ScHandle& service, const std::string& binaryPath) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("ChangeServiceConfig " + service->name + " binary " + binaryPath);
    if (Err e = detail::failing(w, "changeBinaryPath")) return e;
    w.configs[service->name].binaryPath = binaryPath;
    return std::nullopt;
}

Err changeServiceDisplayName(const ScHandle& service, const std::string& displayName) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("ChangeServiceConfig " + service->name + " display " + displayName);
    if (Err e = detail::failing(w, "changeDisplayName")) return e;
    w.configs[service->name].displayName = displayName;
    return std::nullopt;
}

Result<std::string> executablePath() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "executablePath")) return *e;
    return w.exePath;
}

}  // namespace velmora::platform
