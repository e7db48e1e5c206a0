// From a stop request to the stopped report of the service, against killing and reaping the
// same hanging child directly, alternately in one process.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "bench_support.hpp"
#include "service_windows.hpp"

using namespace velmora;
using namespace velmora::bench;

namespace {

// Returns once the child of run `run` has recorded itself, and a little later, so that the
// side under test is settled in its wait when the clock starts.
void awaitRun(const Scratch& s, std::size_t run) {
    while (s.runs() < run) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// When the host reported the first stop-pending and the first stopped record.
class StopClock {
public:
    void report(const ServiceStatus& st) {
        std::lock_guard lock(m_);
        if (st.state == ServiceState::stopPending && !pending_) pending_ = Clock::now();
        if (st.state == ServiceState::stopped && !stopped_) stopped_ = Clock::now();
    }
    Clock::time_point pending() {
        std::lock_guard lock(m_);
        return *pending_;
    }
    Clock::time_point stopped() {
        std::lock_guard lock(m_);
        return *stopped_;
    }

private:
    std::mutex m_;
    std::optional<Clock::time_point> pending_, stopped_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Where a service stop spends its time.
struct StopParts {
    std::vector<double> toPending;  // the request reaching the handler's thread
    std::vector<double> toStopped;  // stop-pending to stopped: log, kill, reap, join, clean-up
};

double serviceStop(const Scratch& s, std::size_t& run, StopParts& parts) {
    handler h(utf8(s.exe), utf8(s.logs));
    StopClock stopped;
    HostCore core([&](const ServiceStatus& st) { stopped.report(st); });
    ExecuteResult result{true, 99};
    std::thread service([&] { result = core.run(h, {"velmora-bench"}); });
    awaitRun(s, ++run);
    const auto t0 = Clock::now();
    const bool taken = core.deliver(ServiceControl::stop);
    service.join();
    if (!taken || result != ExecuteResult{false, 0}) {
        std::fprintf(stderr, "stop_latency: the stop was not taken or the service did not end cleanly\n");
        std::exit(1);
    }
    parts.toPending.push_back(micros(stopped.pending() - t0));
    parts.toStopped.push_back(micros(stopped.stopped() - stopped.pending()));
    return micros(stopped.stopped() - t0);
}

double killAndReap(const Scratch& s, std::size_t& run, const platform::File& out, const platform::File& err) {
    const platform::Command cmd = s.command(out, err);
    auto child = platform::launch(cmd);
    if (!child) {
        std::fprintf(stderr, "stop_latency: launch: %s\n", child.error().message().c_str());
        std::exit(1);
    }
    awaitRun(s, ++run);
    const auto t0 = Clock::now();
    (void)platform::killChild(child.value());
    (void)platform::waitChild(child.value());
    return micros(Clock::now() - t0);
}

// The stop path of a run taken step by step with the same operations, the clock read between
// the steps: which of them the bare kill-and-reap does not pay for, and what each costs.
struct Steps {
    std::vector<double> wake, log, kill, reap, cleanUp;
};

void steppedStop(const Scratch& s, std::size_t& run, Steps& steps) {
    const handler h(utf8(s.exe), utf8(s.logs));
    auto files = openLogFiles(utf8(s.logs));
    if (!files) std::exit(1);
    const platform::Command cmd = s.command(files->out, files->err);
    auto launched = platform::launch(cmd);
    if (!launched) std::exit(1);
    platform::Child& child = launched.value();
    platform::Job job =
        bindChildToKillOnCloseJob(child.pid, [](std::string_view, std::initializer_list<FmtArg>) {});

    Clock::time_point t[6];
    std::thread side([&] {
        // The handler's side: blocked in the run's one wait until the request wakes it.
        while (platform::waitChildOrWake(child).ended) std::exit(1);
        t[1] = Clock::now();
        h.log("stopping velmora (pid %d)", child.pid);
        t[2] = Clock::now();
        (void)platform::killChild(child);
        t[3] = Clock::now();
        (void)platform::waitChild(child);
        t[4] = Clock::now();
        files->out.reset();
        files->err.reset();
        job.reset();
        t[5] = Clock::now();
    });
    awaitRun(s, ++run);
    t[0] = Clock::now();
    platform::wakeWaiter(child);
    side.join();
    steps.wake.push_back(micros(t[1] - t[0]));
    steps.log.push_back(micros(t[2] - t[1]));
    steps.kill.push_back(micros(t[3] - t[2]));
    steps.reap.push_back(micros(t[4] - t[3]));
    steps.cleanUp.push_back(micros(t[5] - t[4]));
}

void stepFigures(const Scratch& s, std::size_t& run, const std::string& label, long reps) {
    Steps steps;
    for (long i = 0; i < reps; ++i) steppedStop(s, run, steps);
    figure(label + ".step.wake_handler", median(steps.wake), "us");
    figure(label + ".step.log_line", median(steps.log), "us");
    figure(label + ".step.kill", median(steps.kill), "us");
    figure(label + ".step.reap", median(steps.reap), "us");
    figure(label + ".step.close_files_and_job", median(steps.cleanUp), "us");
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt(argc, argv);
    const long reps = opt.number("reps", 50);
    const std::string label = opt.text("label", "stop_latency");

    Scratch s("stop");
    s.plan("hang=1\n");
    auto out = platform::openAppend(utf8(s.root / "bare-out.log"));
    auto err = platform::openAppend(utf8(s.root / "bare-err.log"));
    if (!out || !err) {
        std::fprintf(stderr, "stop_latency: cannot open the output files\n");
        return 1;
    }
    std::size_t run = 0;
    std::vector<double> service, bare;
    StopParts parts;
    for (long i = 0; i < reps; ++i) {
        bare.push_back(killAndReap(s, run, out.value(), err.value()));
        service.push_back(serviceStop(s, run, parts));
    }
    const double ms = median(service), mb = median(bare);
    figure(label + ".service", ms, "us");
    figure(label + ".baseline", mb, "us");
    figure(label + ".ratio", ms / mb, "x");
    figure(label + ".part.request_to_pending", median(parts.toPending), "us");
    figure(label + ".part.pending_to_stopped", median(parts.toStopped), "us");
    if (opt.text("steps", "0") == "1") stepFigures(s, run, label, reps);
    return 0;
}
