// Control of the in-memory backend used by the unit tests: a steppable clock, a file system in
// memory, scripted children, jobs and SCM, scripted failures, handle accounting and an
// ordered record of what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host.hpp"
#include "platform/platform.hpp"
#include "platform/service_records.hpp"

namespace velmora::fake {

// Back to a fresh world: clock at 2024-07-01T12:00:00Z (mono 1 s), offset 0, the directory
// "C:\\logs" existing, nothing scripted, nothing recorded.
void reset();

// ---- what happened, in order (file opens and closes, writes, launches, kills, waits, job and
// SCM calls, status reports of the fake dispatcher). Tests may add their own entries.
void note(const std::string& event);
std::vector<std::string> events();

// ---- failures: the next `count` calls of operation `op` fail with `code` (after `skip`
// successful calls). Operations: openAppend (also "openAppend:<file name>"), launch, wait,
// kill, createJob, setKillOnClose, openProcess, assign, openSCManager, openService,
// createService, setDescription, deleteService, startService, sendStop, queryState,
// executablePath, IsServiceProcess, RunDispatcher. Code 0 means "failed without a code".
void failOp(const std::string& op, std::uint32_t code, int count = 1, int skip = 0);
// How often `op` was called.
int calls(const std::string& op);

// ---- handles: objects opened through the backend and not yet closed.
int openHandles();

// ---- clock
void advance(std::chrono::nanoseconds by);
// Moves the wall clock alone (`by` may be negative), as a step of the system time does (a time
// sync, an administrator's correction); the monotonic clock stays where it is.
void stepWall(std::chrono::nanoseconds by);
void setOffsetSeconds(std::int32_t offset);
platform::MonoTime mono();
// One sleepFor: the mono clock when it started, and how long it slept.
struct Sleep {
    platform::MonoTime at;
    std::chrono::nanoseconds duration;
};
// Every sleepFor, in order.
std::vector<Sleep> sleeps();
// Called inside each sleepFor (from the sleeping thread), after the clock moved.
void onSleep(std::function<void()> hook);

// ---- files (Windows path rules)
void addDirectory(const std::string& path);
void setFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
std::string fileContent(const std::string& path);
// Every file of the world, wherever it is, by its key (the cleaned, upper-case path) with its
// content: a fresh world holds none.
std::map<std::string, std::string> files();

// ---- children
struct Run {
    std::uint32_t exitCode = 0;
    std::chrono::nanoseconds uptime{};    // the clock moves by this much before the child ends
    bool hang = false;                    // ends only when killed or ended by endChild
    std::string out{}, err{};             // written to the run's stdout/stderr files at launch
    std::uint32_t launchError = 0;        // when set, this launch fails with that code
    std::chrono::nanoseconds wallStep{};  // the wall clock is stepped by this much during the run
    // When set, the child ends with this code right after its wait has seen the first wake-up
    // for a request: the request and the child's end then come in the same wake, the wake first.
    std::optional<std::uint32_t> endAtWake{};
    // The first wait for the child returns a wake-up that no request is behind.
    bool wakeWithoutRequest = false;
};
// Runs for the next launches, in order; a launch past the list fails with "fork/exec <path>:
// no run scripted for this launch" (and the event "unscripted launch").
void scriptRuns(const std::vector<Run>& runs);
struct LaunchRecord {
    std::string path, dir;
    std::uint32_t creationFlags = 0;
    std::uint32_t pid = 0;
};
std::vector<LaunchRecord> launches();
// Ends a hanging child with `code`, as if it exited by itself.
void endChild(std::uint32_t pid, std::uint32_t code);
// Children launched and not yet ended.
int liveChildren();

// ---- service host
void setCommandLine(const std::string& line);
void setServiceProcess(bool isService);
std::string stderrText();
// The fake dispatcher runs the handler through a HostCore on a thread of its own, records
// every report, and meanwhile calls `driver` on the calling thread (which may deliver controls).
void setDispatcherDriver(std::function<void(HostCore&)> driver);
std::vector<ServiceStatus> reports();

// ---- SCM
void addService(const std::string& name);
bool serviceExists(const std::string& name);
// States that QueryServiceStatusEx gives, in order; the last one repeats. scriptStatuses gives
// whole records (the service's process and exit codes too), the same way.
void scriptStates(const std::vector<ServiceState>& states);
void scriptStatuses(const std::vector<platform::ServiceProcessStatus>& statuses);
// An entry as QueryServiceConfigW reads it (addService's, createService's and the changes'),
// and one to set (the service exists from then on).
platform::ServiceConfig serviceConfig(const std::string& name);
void setServiceConfig(const std::string& name, const platform::ServiceConfig& config);
std::vector<platform::CreateServiceArgs> createdServices();
std::map<std::string, std::string> descriptions();
void setExecutablePath(const std::string& path);
// Called by each StartServiceW that succeeds (as the service would, it may write its log).
void onStartService(std::function<void()> hook);

// ---- the machine (the installer's steps)
// A process of the machine: listed from `startsAt` (mono) on, until `endsAt` when set; a wait
// for its end moves the clock to `endsAt` when that comes within the wait.
struct Process {
    platform::ProcessInfo info;
    platform::MonoTime startsAt{};
    std::optional<platform::MonoTime> endsAt{};
};
void addProcess(const Process& process);
// A path that is a link (a reparse point), whatever else it is.
void setLink(const std::string& path);
// The owner and DACL (SDDL) of a path; a path given none reads as defaultSecurity.
void setSecurity(const std::string& path, const std::string& sddl);
std::string security(const std::string& path);
// A path whose access list writeSecurity leaves as it is, and says it set.
void ignoreSecurityWrites(const std::string& path);
// The access list of a folder that another account made first: makeFolder scripted to fail with
// ERROR_ALREADY_EXISTS (failOp("makeFolder", 183)) finds the folder made so.
inline constexpr const char* racedSecurity =
    "O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr const char* defaultSecurity =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// What administratorSid gives ("S-1-5-21-1000-1000-1000-500" in a fresh world).
void setAdministratorSid(const std::string& sid);
// Names that accountName gives; any other SID is its own name.
void setAccountName(const std::string& sid, const std::string& name);
// The values writeMachineStrings wrote, by key.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> machineStrings();

}  // namespace velmora::fake
