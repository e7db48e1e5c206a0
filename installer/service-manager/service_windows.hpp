// The service side: the handler with its restart policy, one run of the child, the
// kill-on-close job binding and the log files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/format.hpp"
#include "platform/host.hpp"
#include "platform/platform.hpp"
#include "platform/sync.hpp"

namespace velmora {

inline constexpr std::chrono::seconds rapidCrashThreshold(30);
inline constexpr std::int64_t maxRapidCrashes = 5;
inline constexpr std::int64_t exitCodeRestartRequested = 3;
inline constexpr std::chrono::milliseconds interrogatePause(100);  // between the two answers
inline constexpr const char* serviceName = "com.quorvane.velmora";
// The files of the log directory: the supervisor's own log, and the child's output.
inline constexpr const char* supervisorLogName = "velmora-svc.log";
inline constexpr const char* stdoutLogName = "stdout.log";
inline constexpr const char* stderrLogName = "stderr.log";
// The line of velmora-svc.log that each launch of velmora writes, right after it.
inline constexpr const char* startedFormat = "started velmora (pid %d)";

// The outcome of one run of the child.
struct runResult {
    Err exitErr;                    // the wait result, when the child ended by itself
    platform::TimePoint startTime;  // taken just before the launch, when the child ended by itself
    bool stopped = false;           // the run ended on a stop or shutdown request
};

// One run of the child as runOnce gives it.
struct RunOutcome {
    runResult result;
    bool fatal = false;  // the run could not begin
};

struct LogFiles {
    platform::File out;  // stdout.log
    platform::File err;  // stderr.log
};

// A run that has begun: the child's output files, the child and its job (none when the
// binding failed).
struct ActiveRun {
    LogFiles files;
    platform::TimePoint startTime;  // taken just before the launch
    platform::Child child;
    platform::Job job;
};

// A logging callback of the shape of handler::log.
using LogFn = std::function<void(std::string_view, std::initializer_list<FmtArg>)>;

struct handler final : ServiceHandler {
    std::string exe;
    std::string logDir;

    handler(std::string exePath, std::string logDirectory)
        : exe(std::move(exePath)), logDir(std::move(logDirectory)) {}

    ExecuteResult Execute(const std::vector<std::string>& args, ControlQueue& req,
                          StatusQueue& status) override;

    // One run of the child: beginRun, then superviseRun; the run's clean-up on every way out.
    RunOutcome runOnce(ControlQueue& req, StatusQueue& status) const;
    // Opens the output files, launches the child and binds it to a kill-on-close job; none,
    // after its error line, when the run cannot begin.
    std::optional<ActiveRun> beginRun() const;
    // Waits for the child's end while answering control requests; a stop or shutdown request
    // kills the child and waits for its end.
    runResult superviseRun(ActiveRun& run, ControlQueue& req, StatusQueue& status) const;

    // Appends one timestamped line to velmora-svc.log; never fails, drops the line instead.
    template <class... A>
    void log(std::string_view format, const A&... args) const {
        logText(format, {FmtArg(args)...});
    }
    void logText(std::string_view format, std::initializer_list<FmtArg> args) const;
};

// The exit code of a wait result: 0 for none, the code of an exit-status error, else -1.
std::int64_t exitCodeOf(const Err& waitResult);

// Puts the child into a new kill-on-close job; gives the job, or none after one warning.
platform::Job bindChildToKillOnCloseJob(std::uint32_t pid, const LogFn& logf);

// Opens stdout.log and stderr.log of `logDir` for appending; leaves nothing open on failure.
Result<LogFiles> openLogFiles(const std::string& logDir);

// Runs the service until it has stopped; ends the process with status 1 when the process
// cannot connect to the SCM.
void runService(const std::string& exe, const std::string& logDir);

}  // namespace velmora
