// The in-memory backend's shared world: the objects behind the contract's owners and the state
// that the tests script and inspect through fake.hpp. Every operation takes `world().m`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/fake/fake.hpp"
#include "platform/winpath.hpp"

namespace velmora::platform {

struct FileState {
    std::string path;
};
struct ChildState {
    std::uint32_t pid = 0;
};
struct JobState {
    int id = 0;
    std::vector<std::uint32_t> members;
};
struct ProcessRefState {
    std::uint32_t pid = 0;
};
struct ScState {
    std::string what;  // "scm" or "service <name>"
    std::string name;
};
struct WatchState {
    std::uint32_t pid = 0;
};

}  // namespace velmora::platform

namespace velmora::fake::detail {

struct Failure {
    std::uint32_t code;
    int count;
    int skip;
};

struct ChildRecord {
    Run run;
    bool ended = false;
    bool reaped = false;
    bool wakePending = false;
    std::uint32_t exitCode = 0;
};

// Everything the tests script and read back, with the values of a fresh world: the clock at
// 2024-07-01T12:00:00Z (mono 1 s), the directories "C:\\" and "C:\\logs", nothing scripted.
// reset() assigns a fresh one.
struct WorldState {
    std::vector<std::string> events;
    std::map<std::string, Failure> failures;
    std::map<std::string, int> calls;
    int handles = 0;
    platform::WallTime wall{std::chrono::seconds(1719835200)};
    platform::MonoTime mono{std::chrono::seconds(1)};
    std::int32_t offset = 0;
    std::vector<Sleep> sleeps;
    std::function<void()> sleepHook;
    std::set<std::string> dirs{"C:\\", "C:\\LOGS"};  // keys, as keyOf gives them
    std::map<std::string, std::string> files;
    std::deque<Run> runs;
    std::vector<LaunchRecord> launches;
    std::map<std::uint32_t, ChildRecord> children;
    std::uint32_t nextPid = 1000;
    int nextJob = 1;
    std::string commandLine = "velmora-svc.exe";
    bool isService = false;
    std::string stderrText;
    std::function<void(HostCore&)> driver;
    std::vector<ServiceStatus> reports;
    std::set<std::string> services;
    std::map<std::string, platform::ServiceConfig> configs;
    std::vector<platform::ServiceProcessStatus> statuses{{ServiceState::stopped}};
    std::size_t stateIndex = 0;
    std::vector<platform::CreateServiceArgs> created;
    std::map<std::string, std::string> descriptions;
    std::string exePath = R"(C:\Program Files\Velmora\velmora-svc.exe)";
    std::function<void()> startHook;
    std::vector<Process> processes;
    std::set<std::string> links;                  // keys
    std::map<std::string, std::string> security;  // by key
    std::set<std::string> securityKept;           // keys
    std::string adminSid = "S-1-5-21-1000-1000-1000-500";
    std::map<std::string, std::string> accountNames;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> machineStrings;
};

struct World : WorldState {
    std::mutex m;
    std::condition_variable cv;
};

World& world();

inline std::string baseName(const std::string& path) {
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Counts the call and gives the scripted failure, if one is due. Caller holds the lock.
Err failing(World& w, const std::string& op);

// The key of a path in the world's file table: cleaned and upper-case, as Windows compares.
inline std::string keyOf(const std::string& path) { return upperAscii(cleanWindowsPath(path)); }

}  // namespace velmora::fake::detail

// The backend files read the world under these short names.
namespace velmora::platform {
using fake::detail::World;
using fake::detail::world;
namespace detail = fake::detail;
}  // namespace velmora::platform
