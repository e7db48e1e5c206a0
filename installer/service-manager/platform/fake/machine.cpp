// The fake backend: the machine's processes, paths, access lists and registry as the tests
// script them; waiting for a process moves the steppable clock.
#include <algorithm>

#include "platform/fake/backend.hpp"

namespace velmora::platform {

void WatchTraits::close(WatchState* watch) noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("close watch " + std::to_string(watch->pid));
    }
    delete watch;
}

namespace {

bool alive(const fake::Process& p, MonoTime at) { return p.startsAt <= at && (!p.endsAt || at < *p.endsAt); }

std::string millis(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

}  // namespace

Result<std::vector<ProcessInfo>> listProcesses() {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.emplace_back("list processes");
    if (Err e = detail::failing(w, "listProcesses")) return *e;
    std::vector<ProcessInfo> out;
    for (const auto& p : w.processes)
        if (alive(p, w.mono)) out.push_back(p.info);
    return out;
}

Result<ProcessWatch> watchProcess(std::uint32_t pid) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("watch process " + std::to_string(pid));
    if (Err e = detail::failing(w, "watchProcess")) return *e;
    const auto it = std::find_if(w.processes.begin(), w.processes.end(), [&](const fake::Process& p) {
        return p.info.pid == pid && alive(p, w.mono);
    });
    if (it == w.processes.end()) return osError(87);  // OpenProcess of an id no process has
    ++w.handles;
    return ProcessWatch(new WatchState{pid});
}

Result<bool> waitProcessEnd(const ProcessWatch& process, std::chrono::nanoseconds timeout) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("wait process " + std::to_string(process->pid) + " " + millis(timeout));
    if (Err e = detail::failing(w, "waitProcess")) return *e;
    const auto it = std::find_if(w.processes.begin(), w.processes.end(),
                                 [&](const fake::Process& p) { return p.info.pid == process->pid; });
    if (it != w.processes.end() && it->endsAt && *it->endsAt <= w.mono + timeout) {
        const auto by = std::max(*it->endsAt - w.mono, std::chrono::nanoseconds(0));
        w.mono += by;
        w.wall += by;
        return true;
    }
    w.mono += timeout;
    w.wall += timeout;
    return false;
}

PathInfo pathInfo(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    const std::string key = detail::keyOf(path);
    PathInfo info;
    if (w.dirs.count(key))
        info.kind = PathKind::folder;
    else if (w.files.count(key))
        info.kind = PathKind::file;
    info.link = w.links.count(key) > 0;
    return info;
}

Result<std::uint64_t> fileSize(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "fileSize")) return *e;
    auto it = w.files.find(detail::keyOf(path));
    if (it == w.files.end()) return osError(2);
    return static_cast<std::uint64_t>(it->second.size());
}

Result<std::string> readFileRange(const std::string& path, std::uint64_t from, std::size_t max) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "readFileRange")) return *e;
    auto it = w.files.find(detail::keyOf(path));
    if (it == w.files.end()) return osError(2);
    if (from >= it->second.size()) return std::string();
    return it->second.substr(static_cast<std::size_t>(from), max);
}

Err copyFile(const std::string& from, const std::string& to) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("copy " + from + " to " + to);
    if (Err e = detail::failing(w, "copyFile")) return e;
    auto it = w.files.find(detail::keyOf(from));
    if (it == w.files.end()) return osError(2);
    if (!w.dirs.count(detail::keyOf(windowsDirOf(to)))) return osError(3);
    w.files[detail::keyOf(to)] = it->second;
    return std::nullopt;
}

Err deleteFile(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("delete " + path);
    if (Err e = detail::failing(w, "deleteFile")) return e;
    if (!w.files.erase(detail::keyOf(path))) return osError(2);
    return std::nullopt;
}

Err makeFolder(const std::string& path, const std::string& sddl) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("make folder " + path + " " + sddl);
    const std::string key = detail::keyOf(path);
    if (Err e = detail::failing(w, "makeFolder")) {
        if (e->osCode() == errorAlreadyExists) {  // another account made it first
            w.dirs.insert(key);
            w.security[key] = fake::racedSecurity;
        }
        return e;
    }
    if (w.dirs.count(key) || w.files.count(key)) return osError(errorAlreadyExists);
    if (!w.dirs.count(detail::keyOf(windowsDirOf(path)))) return osError(3);
    w.dirs.insert(key);
    w.security[key] = sddl;
    return std::nullopt;
}

Result<std::string> readSecurity(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "readSecurity")) return *e;
    const std::string key = detail::keyOf(path);
    if (!w.dirs.count(key) && !w.files.count(key)) return osError(2);
    auto it = w.security.find(key);
    return it == w.security.end() ? std::string(fake::defaultSecurity) : it->second;
}

Err writeSecurity(const std::string& path, const std::string& sddl) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("write security " + path + " " + sddl);
    if (Err e = detail::failing(w, "writeSecurity")) return e;
    const std::string key = detail::keyOf(path);
    if (!w.dirs.count(key) && !w.files.count(key)) return osError(2);
    if (!w.securityKept.count(key)) w.security[key] = sddl;
    return std::nullopt;
}

Result<std::string> administratorSid() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "administratorSid")) return *e;
    return w.adminSid;
}

std::string accountName(const std::string& sid) {
    World& w = world();
    std::lock_guard lock(w.m);
    auto it = w.accountNames.find(sid);
    return it == w.accountNames.end() ? sid : it->second;
}

Err writeMachineStrings(const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("write machine strings " + key);
    if (Err e = detail::failing(w, "writeMachineStrings")) return e;
    w.machineStrings[key] = values;
    return std::nullopt;
}

}  // namespace velmora::platform
