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

using detail::failing;
using detail::Failure;
using detail::World;
using detail::world;

void reset() {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.clear();
    w.failures.clear();
    w.calls.clear();
    w.handles = 0;
    w.wall = platform::WallTime(std::chrono::seconds(1719835200));  // 2024-07-01T12:00:00Z
    w.mono = platform::MonoTime(std::chrono::seconds(1));
    w.offset = 0;
    w.sleeps.clear();
    w.sleepHook = nullptr;
    w.dirs = {"C:\\", "C:\\LOGS"};
    w.files.clear();
    w.runs.clear();
    w.launches.clear();
    w.children.clear();
    w.nextPid = 1000;
    w.nextJob = 1;
    w.commandLine = "velmora-svc.exe";
    w.isService = false;
    w.stderrText.clear();
    w.driver = nullptr;
    w.reports.clear();
    w.services.clear();
    w.states = {ServiceState::stopped};
    w.stateIndex = 0;
    w.created.clear();
    w.descriptions.clear();
    w.exePath = R"(C:\Program Files\Velmora\velmora-svc.exe)";
}

void note(const std::string& event) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back(event);
}

std::vector<std::string> events() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.events;
}

void failOp(const std::string& op, std::uint32_t code, int count, int skip) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.failures[op] = Failure{code, count, skip};
}

int calls(const std::string& op) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.calls[op];
}

int openHandles() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.handles;
}

void advance(std::chrono::nanoseconds by) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.wall += by;
    w.mono += by;
}

void setOffsetSeconds(std::int32_t offset) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.offset = offset;
}

platform::MonoTime mono() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.mono;
}

std::vector<Sleep> sleeps() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.sleeps;
}

void onSleep(std::function<void()> hook) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.sleepHook = std::move(hook);
}

void addDirectory(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.dirs.insert(detail::keyOf(path));
}

void setFile(const std::string& path, const std::string& content) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.files[detail::keyOf(path)] = content;
}

bool exists(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.files.count(detail::keyOf(path)) > 0;
}

std::string fileContent(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    auto it = w.files.find(detail::keyOf(path));
    return it == w.files.end() ? std::string() : it->second;
}

void scriptRuns(const std::vector<Run>& runs) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.runs.assign(runs.begin(), runs.end());
}

std::vector<LaunchRecord> launches() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.launches;
}

void endChild(std::uint32_t pid, std::uint32_t code) {
    World& w = world();
    std::lock_guard lock(w.m);
    auto& c = w.children[pid];
    if (c.ended) return;
    c.ended = true;
    c.exitCode = code;
    w.cv.notify_all();
}

int liveChildren() {
    World& w = world();
    std::lock_guard lock(w.m);
    int n = 0;
    for (auto& [pid, c] : w.children)
        if (!c.ended) ++n;
    return n;
}

void setCommandLine(const std::string& line) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.commandLine = line;
}

void setServiceProcess(bool isService) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.isService = isService;
}

std::string stderrText() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.stderrText;
}

void setDispatcherDriver(std::function<void(HostCore&)> driver) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.driver = std::move(driver);
}

std::vector<ServiceStatus> reports() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.reports;
}

void addService(const std::string& name) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.services.insert(name);
}

bool serviceExists(const std::string& name) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.services.count(name) > 0;
}

void scriptStates(const std::vector<ServiceState>& states) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.states = states;
    w.stateIndex = 0;
}

std::vector<platform::CreateServiceArgs> createdServices() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.created;
}

std::map<std::string, std::string> descriptions() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.descriptions;
}

void setExecutablePath(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.exePath = path;
}

}  // namespace velmora::fake
