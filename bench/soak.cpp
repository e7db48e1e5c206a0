// Many restarts through the run cycle, watching this process's descriptors (handles),
// threads and resident memory: all of them must stay flat once warmed up.
#include <cstdlib>

#include "bench_support.hpp"
#include "service_windows.hpp"

using namespace velmora;
using namespace velmora::bench;

int main(int argc, char** argv) {
    const Options opt(argc, argv);
    const long runs = opt.number("runs", 10000);
    const long every = opt.number("every", 1000);
    const long rssSlackKb = opt.number("rss-slack-kb", 256);
    const std::string label = opt.text("label", "soak");
    // Keeps one more file open per run: shows that the check does catch a leak.
    const bool leak = opt.text("leak", "0") == "1";
    std::vector<platform::File> leaked;

    Scratch s("soak");
    s.plan("exit=3\n");
    const handler h(utf8(s.exe), utf8(s.logs));
    ControlQueue req;
    StatusQueue status([](const ServiceStatus&) {});

    std::vector<ProcessStats> samples;
    for (long i = 1; i <= runs; ++i) {
        auto [result, fatal] = h.runOnce(req, status);
        if (fatal || exitCodeOf(result.exitErr) != exitCodeRestartRequested) {
            const std::string how = fatal            ? "it could not begin"
                                    : result.exitErr ? result.exitErr->message()
                                                     : "exit status 0";
            std::fprintf(stderr, "%s: run %ld did not end with a restart request: %s\n", label.c_str(), i,
                         how.c_str());
            // The supervisor's last lines say why a run could not begin.
            const std::string log = readText(s.logs / "velmora-svc.log");
            std::size_t from = log.size();
            for (int lines = 0; lines < 4 && from > 0; ++lines) from = log.rfind('\n', from - 2) + 1;
            std::fprintf(stderr, "%s", log.substr(from).c_str());
            return 1;
        }
        if (leak) {
            auto f = platform::openAppend(utf8(s.root / "leak.log"));
            if (f) leaked.push_back(std::move(f.value()));
        }
        if (i % every != 0) continue;
        // The server reads its whole run log at each start; keep that cost from growing.
        std::filesystem::remove(s.srv / "runs.txt");
        const ProcessStats st = sampleSelf();
        samples.push_back(st);
        std::printf("%s.sample run=%ld handles=%ld threads=%ld rss_kb=%ld", label.c_str(), i, st.handles,
                    st.threads, st.rssKb);
        if (st.apiHandles >= 0) std::printf(" handle_count_api=%ld", st.apiHandles);
        std::printf("\n");
        std::fflush(stdout);
    }

    // The first sample carries the warm-up (lazy library state, heap growth); the rest must agree,
    // so at least two must follow it.
    if (samples.size() < 3) {
        std::fprintf(stderr, "%s: %zu samples; flatness needs three or more (runs at least 3 x every)\n",
                     label.c_str(), samples.size());
        return 1;
    }
    bool flat = true;
    {
        const ProcessStats& ref = samples[1];
        long rssMin = ref.rssKb, rssMax = ref.rssKb;
        for (std::size_t k = 1; k < samples.size(); ++k) {
            const ProcessStats& st = samples[k];
            if (st.handles < 0 || st.handles != ref.handles || st.threads != ref.threads) flat = false;
            rssMin = std::min(rssMin, st.rssKb);
            rssMax = std::max(rssMax, st.rssKb);
        }
        figure(label + ".rss_spread", static_cast<double>(rssMax - rssMin), "kB");
        if (rssMax - rssMin > rssSlackKb) flat = false;
    }
    if (!flat) {
        std::fprintf(stderr, "%s: resources are not flat across the samples after the first\n",
                     label.c_str());
        return 1;
    }
    return 0;
}
