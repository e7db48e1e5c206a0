// The service side: the handler with its restart policy, one run of the child, the
// kill-on-close job binding and the log files.
#include "service_windows.hpp"

#include <cstdlib>

#include "platform/zone.hpp"

namespace velmora {

namespace {

ServiceStatus stateOnly(ServiceState state, ServiceAccept accepts = ServiceAccept::none) {
    ServiceStatus s;
    s.state = state;
    s.accepts = accepts;
    return s;
}

}  // namespace

void handler::logText(std::string_view format, std::initializer_list<FmtArg> args) const {
    auto file = platform::openAppend(platform::joinPath(logDir, supervisorLogName));
    if (!file) return;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(platform::now().wall);
    std::string line =
        formatTimestamp(seconds.time_since_epoch().count(),
                        static_cast<std::int32_t>(platform::localOffsetSeconds(seconds).count()));
    line += " velmora-svc: ";
    line += formatText(format, args);
    line += '\n';
    platform::writeOnce(file.value(), line);
}

std::int64_t exitCodeOf(const Err& waitResult) {
    if (!waitResult) return 0;
    if (waitResult->kind() != Error::Kind::exitStatus) return -1;
    if (auto code = waitResult->exitCode()) return static_cast<std::int64_t>(*code);
    return -1;
}

Result<LogFiles> openLogFiles(const std::string& logDir) {
    auto out = platform::openAppend(platform::joinPath(logDir, stdoutLogName));
    if (!out) return errorf("open %s: %w", stdoutLogName, out.error());
    auto err = platform::openAppend(platform::joinPath(logDir, stderrLogName));
    if (!err) return errorf("open %s: %w", stderrLogName, err.error());
    return LogFiles{std::move(out.value()), std::move(err.value())};
}

platform::Job bindChildToKillOnCloseJob(std::uint32_t pid, const LogFn& logf) {
    auto job = platform::createJob();
    if (!job) {
        logf("WARN: CreateJobObject failed (%v); grandchildren may be orphaned on stop", {job.error()});
        return {};
    }
    if (Err err = platform::setKillOnClose(job.value())) {
        logf("WARN: SetInformationJobObject failed (%v); grandchildren may be orphaned on stop", {*err});
        return {};
    }
    auto process = platform::openProcessForJob(pid);
    if (!process) {
        logf("WARN: OpenProcess(pid=%d) failed (%v); grandchildren may be orphaned on stop",
             {pid, process.error()});
        return {};
    }
    if (Err err = platform::assignToJob(job.value(), process.value())) {
        logf("WARN: AssignProcessToJobObject failed (%v); grandchildren may be orphaned on stop", {*err});
        job.value().reset();  // closed in the order the steps made them: the job, then the process
        return {};
    }
    return std::move(job.value());
}

std::optional<ActiveRun> handler::beginRun() const {
    auto files = openLogFiles(logDir);
    if (!files) {
        log("ERROR: %v", files.error());
        return std::nullopt;
    }
    platform::Command cmd;
    cmd.path = exe;
    cmd.dir = platform::dirOf(exe);
    cmd.out = &files->out;
    cmd.err = &files->err;
    cmd.creationFlags = platform::createNewProcessGroup;

    const platform::TimePoint startTime = platform::now();
    auto launched = platform::launch(cmd);
    if (!launched) {
        // Both files are closed before the error line is written, as at every end of a run.
        files->out.reset();
        files->err.reset();
        log("ERROR: failed to start velmora: %v", launched.error());
        return std::nullopt;
    }
    platform::Child& child = launched.value();
    log(startedFormat, child.pid);
    platform::Job job = bindChildToKillOnCloseJob(
        child.pid,
        [this](std::string_view format, std::initializer_list<FmtArg> args) { logText(format, args); });
    return ActiveRun{std::move(files.value()), startTime, std::move(child), std::move(job)};
}

runResult handler::superviseRun(ActiveRun& run, ControlQueue& req, StatusQueue& status) const {
    platform::Child& child = run.child;
    // One wait of the OS for the child's end and a control request together: the host wakes
    // the wait whenever a request is waiting, and no thread is needed for the run.
    const ControlQueue::Watch watching = req.watch([&child] { platform::wakeWaiter(child); });
    for (;;) {
        platform::ChildWait waited = platform::waitChildOrWake(child);
        if (waited.ended) {
            runResult result;
            result.exitErr = std::move(waited.result);
            result.startTime = run.startTime;
            return result;
        }
        auto cr = req.tryTake();
        if (!cr) continue;  // a wake-up for a request that was already taken
        if (cr->command == ServiceControl::stop || cr->command == ServiceControl::shutdown) {
            status.send(stateOnly(ServiceState::stopPending));
            log("stopping velmora (pid %d)", child.pid);
            static_cast<void>(platform::killChild(child));  // the wait below tells when it has ended
            static_cast<void>(platform::waitChild(child));  // a stopped run reports no exit status
            runResult result;
            result.stopped = true;
            return result;
        }
        if (cr->command == ServiceControl::interrogate) {
            status.send(cr->currentStatus);
            platform::sleepFor(interrogatePause);
            status.send(cr->currentStatus);
        }
    }
}

RunOutcome handler::runOnce(ControlQueue& req, StatusQueue& status) const {
    std::optional<ActiveRun> run = beginRun();
    if (!run) return {runResult{}, true};
    // The run's clean-up, on every way out from here: both files, then the job, whose closing
    // ends whatever is left of the child's tree; the child's own handles go last.
    const ScopeExit cleanUp([&run] {
        run->files.out.reset();
        run->files.err.reset();
        run->job.reset();
    });
    return {superviseRun(*run, req, status), false};
}

ExecuteResult handler::Execute(const std::vector<std::string>&, ControlQueue& req, StatusQueue& status) {
    status.send(stateOnly(ServiceState::startPending));
    const ServiceStatus running =
        stateOnly(ServiceState::running, ServiceAccept::stop | ServiceAccept::shutdown);
    status.send(running);
    std::int64_t crashCount = 0;
    for (;;) {
        auto [result, fatal] = runOnce(req, status);
        if (fatal) {
            status.send(stateOnly(ServiceState::stopped));
            return {false, 1};
        }
        if (result.stopped) {
            status.send(stateOnly(ServiceState::stopped));
            return {false, 0};
        }
        if (exitCodeOf(result.exitErr) == exitCodeRestartRequested) {
            log("velmora requested restart; restarting");
            crashCount = 0;
            continue;
        }
        const auto uptime = platform::now().mono - result.startTime.mono;
        if (uptime > rapidCrashThreshold) {
            log("ERROR: velmora exited unexpectedly after stable uptime (%v); resetting crash count",
                result.exitErr);
            crashCount = 0;
        } else {
            ++crashCount;
            log("ERROR: velmora exited unexpectedly (%v) \xE2\x80\x94 crash %d/%d", result.exitErr,
                crashCount, maxRapidCrashes);
        }
        if (crashCount >= maxRapidCrashes) {
            log("ERROR: giving up after %d rapid crashes; manual restart required", maxRapidCrashes);
            status.send(stateOnly(ServiceState::stopped));
            return {false, 1};
        }
        log("restarting velmora");
    }
}

void runService(const std::string& exe, const std::string& logDir) {
    handler h(exe, logDir);
    if (Err err = platform::RunDispatcher(serviceName, h)) {
        h.log("RunDispatcher error: %v", err);
        std::exit(1);
    }
}

}  // namespace velmora
