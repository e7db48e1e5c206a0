// The fake backend's control surface (fake.hpp): the tests script the world and read it back.
#include "platform/fake/backend.hpp"

namespace velmora::fake::detail {

World& world() {
    static World w;
    return w;
}

// Counts the call and gives the scripted failure, if one is due. Caller holds the lock.
Err failing(World& w, const std::string& op) {
    ++w.calls[op];
    auto it = w.failures.find(op);
    if (it == w.failures.end()) return std::nullopt;
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    const std::uint32_t code = it->second.code;
    if (--it->second.count <= 0) w.failures.erase(it);
    w.events.push_back("fail " + op);
    return platform::osErrorOrInvalid(code);
}

}  // namespace velmora::fake::detail

namespace velmora::fake {

using detail::Failure;
using detail::World;
using detail::world;
using detail::WorldState;

namespace {

// Runs `fn` on the world under its lock and gives what `fn` gives.
template <class Fn>
auto locked(Fn fn) {
    World& w = world();
    std::lock_guard lock(w.m);
    return fn(w);
}

// A copy of one field of the world, taken under the lock.
template <class T>
T read(T WorldState::*field) {
    return locked([field](World& w) { return w.*field; });
}

// Sets one field of the world under the lock.
template <class T, class V>
void write(T WorldState::*field, V&& value) {
    locked([&](World& w) { w.*field = std::forward<V>(value); });
}

}  // namespace

void reset() {
    locked([](World& w) { static_cast<WorldState&>(w) = WorldState{}; });
}

void note(const std::string& event) {
    locked([&](World& w) { w.events.push_back(event); });
}

std::vector<std::string> events() { return read(&WorldState::events); }

void failOp(const std::string& op, std::uint32_t code, int count, int skip) {
    locked([&](World& w) { w.failures[op] = Failure{code, count, skip}; });
}

int calls(const std::string& op) {
    return locked([&](World& w) { return w.calls[op]; });
}

int openHandles() { return read(&WorldState::handles); }

void advance(std::chrono::nanoseconds by) {
    locked([&](World& w) {
        w.wall += by;
        w.mono += by;
    });
}

void stepWall(std::chrono::nanoseconds by) {
    locked([&](World& w) { w.wall += by; });
}

void setOffsetSeconds(std::int32_t offset) { write(&WorldState::offset, offset); }

platform::MonoTime mono() { return read(&WorldState::mono); }

std::vector<Sleep> sleeps() { return read(&WorldState::sleeps); }

void onSleep(std::function<void()> hook) { write(&WorldState::sleepHook, std::move(hook)); }

void addDirectory(const std::string& path) {
    locked([&](World& w) { w.dirs.insert(detail::keyOf(path)); });
}

void setFile(const std::string& path, const std::string& content) {
    locked([&](World& w) { w.files[detail::keyOf(path)] = content; });
}

bool exists(const std::string& path) {
    return locked([&](World& w) { return w.files.count(detail::keyOf(path)) > 0; });
}

std::map<std::string, std::string> files() { return read(&WorldState::files); }

std::string fileContent(const std::string& path) {
    return locked([&](World& w) {
        auto it = w.files.find(detail::keyOf(path));
        return it == w.files.end() ? std::string() : it->second;
    });
}

void scriptRuns(const std::vector<Run>& runs) {
    locked([&](World& w) { w.runs.assign(runs.begin(), runs.end()); });
}

std::vector<LaunchRecord> launches() { return read(&WorldState::launches); }

void endChild(std::uint32_t pid, std::uint32_t code) {
    locked([&](World& w) {
        auto& c = w.children[pid];
        if (c.ended) return;
        c.ended = true;
        c.exitCode = code;
        w.cv.notify_all();
    });
}

int liveChildren() {
    return locked([](World& w) {
        int n = 0;
        for (auto& [pid, c] : w.children)
            if (!c.ended) ++n;
        return n;
    });
}

void setCommandLine(const std::string& line) { write(&WorldState::commandLine, line); }

void setServiceProcess(bool isService) { write(&WorldState::isService, isService); }

std::string stderrText() { return read(&WorldState::stderrText); }

void setDispatcherDriver(std::function<void(HostCore&)> driver) {
    write(&WorldState::driver, std::move(driver));
}

std::vector<ServiceStatus> reports() { return read(&WorldState::reports); }

void addService(const std::string& name) {
    locked([&](World& w) { w.services.insert(name); });
}

bool serviceExists(const std::string& name) {
    return locked([&](World& w) { return w.services.count(name) > 0; });
}

void scriptStates(const std::vector<ServiceState>& states) {
    std::vector<platform::ServiceProcessStatus> statuses;
    statuses.reserve(states.size());
    for (ServiceState state : states) statuses.push_back({state});
    scriptStatuses(statuses);
}

void scriptStatuses(const std::vector<platform::ServiceProcessStatus>& statuses) {
    locked([&](World& w) {
        w.statuses = statuses;
        w.stateIndex = 0;
    });
}

platform::ServiceConfig serviceConfig(const std::string& name) {
    return locked([&](World& w) {
        auto it = w.configs.find(name);
        return it == w.configs.end() ? platform::ServiceConfig{} : it->second;
    });
}

void setServiceConfig(const std::string& name, const platform::ServiceConfig& config) {
    locked([&](World& w) {
        w.services.insert(name);
        w.configs[name] = config;
    });
}

std::vector<platform::CreateServiceArgs> createdServices() { return read(&WorldState::created); }

std::map<std::string, std::string> descriptions() { return read(&WorldState::descriptions); }

void setExecutablePath(const std::string& path) { write(&WorldState::exePath, path); }

void onStartService(std::function<void()> hook) { write(&WorldState::startHook, std::move(hook)); }

void addProcess(const Process& process) {
    locked([&](World& w) { w.processes.push_back(process); });
}

void setLink(const std::string& path) {
    locked([&](World& w) { w.links.insert(detail::keyOf(path)); });
}

void setSecurity(const std::string& path, const std::string& sddl) {
    locked([&](World& w) { w.security[detail::keyOf(path)] = sddl; });
}

std::string security(const std::string& path) {
    return locked([&](World& w) {
        auto it = w.security.find(detail::keyOf(path));
        return it == w.security.end() ? std::string(defaultSecurity) : it->second;
    });
}

void ignoreSecurityWrites(const std::string& path) {
    locked([&](World& w) { w.securityKept.insert(detail::keyOf(path)); });
}

void setAdministratorSid(const std::string& sid) { write(&WorldState::adminSid, sid); }

void setAccountName(const std::string& sid, const std::string& name) {
    locked([&](World& w) { w.accountNames[sid] = name; });
}

std::map<std::string, std::vector<std::pair<std::string, std::string>>> machineStrings() {
    return read(&WorldState::machineStrings);
}

}  // namespace velmora::fake
