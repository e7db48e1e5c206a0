// Children per second through the service's run cycle and restart policy, against a bare
// launch-and-wait loop over the same child in the same process.
#include <cstdlib>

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
    if (result != std::pair<bool, std::uint32_t>{false, 1} || s.runs() != static_cast<std::size_t>(children)) {
        std::fprintf(stderr, "restart_rate: Execute gave (%d, %u) after %zu runs, expected (0, 1) after %ld\n",
                     result.first, result.second, s.runs(), children);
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
    platform::Command cmd;
    cmd.path = utf8(s.exe);
    cmd.dir = utf8(s.srv);
    cmd.out = &out.value();
    cmd.err = &err.value();
    cmd.creationFlags = CREATE_NEW_PROCESS_GROUP;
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
    return 0;
}
