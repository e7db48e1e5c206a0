// Children per second through the service's run cycle and restart policy, against a bare
// launch-and-wait loop over the same child in the same process.
#include <cstdlib>
#include <iterator>
#include <optional>

#include "bench_support.hpp"
#include "service_windows.hpp"

using namespace velmora;
using namespace velmora::bench;

namespace {

std::string restartPlan(long restarts) {
    std::string plan;
    for (long i = 0; i < restarts; ++i) plan += "exit=3\n";
    return plan + "exit=1\n";
}

// The handler's whole life: `restarts` requested restarts, then five rapid crashes end it.
double viaExecute(long restarts, long children) {
    Scratch s("exec");
    s.plan(restartPlan(restarts));
    handler h(utf8(s.exe), utf8(s.logs));
    HostCore core([](const ServiceStatus&) {});
    const auto t0 = Clock::now();
    const auto result = core.run(h, {"velmora-bench"});
    const double elapsed = secondsSince(t0);
    if (result != ExecuteResult{false, 1} || s.runs() != static_cast<std::size_t>(children)) {
        std::fprintf(stderr,
                     "restart_rate: Execute gave (%d, %u) after %zu runs, expected (0, 1) after %ld\n",
                     result.serviceSpecific, result.exitCode, s.runs(), children);
        std::exit(1);
    }
    return static_cast<double>(children) / elapsed;
}

// The floor: the same child started and waited for, nothing else.
double bareLoop(long restarts, long children) {
    Scratch s("bare");
    s.plan(restartPlan(restarts));
    auto out = platform::openAppend(utf8(s.logs / "stdout.log"));
    auto err = platform::openAppend(utf8(s.logs / "stderr.log"));
    if (!out || !err) {
        std::fprintf(stderr, "restart_rate: cannot open the output files\n");
        std::exit(1);
    }
    const platform::Command cmd = s.command(out.value(), err.value());
    const auto t0 = Clock::now();
    for (long i = 0; i < children; ++i) {
        auto child = platform::launch(cmd);
        if (!child) {
            std::fprintf(stderr, "restart_rate: launch: %s\n", child.error().message().c_str());
            std::exit(1);
        }
        (void)platform::waitChild(child.value());
    }
    return static_cast<double>(children) / secondsSince(t0);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One restart cycle taken apart with the same operations as the run cycle, the clock read
// between the steps, beside a bare launch and wait: where the cycle's extra time goes.
void stepFigures(const std::string& label, long cycles) {
    Scratch s("steps");
    s.plan("exit=3\n");
    const handler h(utf8(s.exe), utf8(s.logs));
    const char* names[] = {
        "open_files",         "launch",  "log_started",         "bind_job",   "watch_requests",
        "child_life_to_wake", "unwatch", "close_files_and_job", "log_restart"};
    constexpr std::size_t n = std::size(names);
    std::vector<double> steps[n], bareLaunch, bareWait;
    for (long c = 0; c < cycles; ++c) {
        Clock::time_point t[n + 1];
        t[0] = Clock::now();
        auto files = openLogFiles(utf8(s.logs));
        if (!files) std::exit(1);
        platform::Command cmd = s.command(files->out, files->err);
        t[1] = Clock::now();
        (void)platform::now();
        auto launched = platform::launch(cmd);
        if (!launched) std::exit(1);
        platform::Child& child = launched.value();
        t[2] = Clock::now();
        h.log("started velmora (pid %d)", child.pid);
        t[3] = Clock::now();
        platform::Job job =
            bindChildToKillOnCloseJob(child.pid, [](std::string_view, std::initializer_list<FmtArg>) {});
        t[4] = Clock::now();
        ControlQueue req;
        std::optional<ControlQueue::Watch> watching(req.watch([&child] { platform::wakeWaiter(child); }));
        t[5] = Clock::now();
        while (!platform::waitChildOrWake(child).ended) {
        }
        t[6] = Clock::now();
        watching.reset();
        t[7] = Clock::now();
        files->out.reset();
        files->err.reset();
        job.reset();
        t[8] = Clock::now();
        h.log("velmora requested restart; restarting");
        t[9] = Clock::now();
        for (std::size_t k = 0; k < n; ++k) steps[k].push_back(micros(t[k + 1] - t[k]));

        auto b0 = Clock::now();
        auto out = openLogFiles(utf8(s.logs));
        if (!out) std::exit(1);
        cmd.out = &out->out;
        cmd.err = &out->err;
        auto bare = platform::launch(cmd);
        if (!bare) std::exit(1);
        auto b1 = Clock::now();
        (void)platform::waitChild(bare.value());
        auto b2 = Clock::now();
        bareLaunch.push_back(micros(b1 - b0));
        bareWait.push_back(micros(b2 - b1));
    }
    // Means as well as medians: the rates are means, and a rare slow step weighs in them.
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    auto both = [&](const std::string& name, const std::vector<double>& v) {
        figure(label + ".step." + name, median(v), "us");
        figure(label + ".step." + name + ".mean", mean(v), "us");
    };
    for (std::size_t k = 0; k < n; ++k) both(names[k], steps[k]);
    both("bare_open_and_launch", bareLaunch);
    both("bare_child_life", bareWait);
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt(argc, argv);
    const long restarts = opt.number("runs", 1000);
    const long rounds = opt.number("rounds", 3);
    const std::string label = opt.text("label", "restart_rate");
    const long children = restarts + maxRapidCrashes;

    // Rounds alternate so that a change in the machine's load touches both sides alike.
    std::vector<double> exec, bare, ratio;
    for (long r = 0; r < rounds; ++r) {
        bare.push_back(bareLoop(restarts, children));
        exec.push_back(viaExecute(restarts, children));
        ratio.push_back(exec.back() / bare.back());
    }
    figure(label + ".execute", median(exec), "children/s");
    figure(label + ".baseline", median(bare), "children/s");
    figure(label + ".ratio", median(ratio), "x");
    if (const long cycles = opt.number("steps", 0); cycles > 0) stepFigures(label, cycles);
    return 0;
}
