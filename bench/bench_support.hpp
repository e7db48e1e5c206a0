// What the bench programs share: a scratch folder with a copy of the test server, plan files,
// run counting, timing, option reading and this process's resource figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service_windows.hpp"

namespace velmora::bench {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr const char* exeSuffix = ".exe";
#else
inline constexpr const char* exeSuffix = "";
#endif

// ---- per-system facts (process_stats.cpp)

// The folder holding the running executable.
fs::path ownDir();

// This process's open descriptors (handles on Windows), threads and resident memory.
struct ProcessStats {
    long handles = -1;     // descriptors; on Windows the system handle table's count
    long apiHandles = -1;  // GetProcessHandleCount, Windows only
    long threads = -1;
    long rssKb = -1;
};
ProcessStats sampleSelf();

// True when this is a Windows program running under Wine (its ntdll exports wine_get_version).
bool underWine();

// ---- paths and files

// The platform functions take UTF-8 text.
inline std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::size_t countLines(const fs::path& p) {
    std::size_t n = 0;
    for (char c : readText(p))
        if (c == '\n') ++n;
    return n;
}

// A fresh folder `srv` holding the test server as velmora, beside an empty `logs`.
struct Scratch {
    fs::path root, srv, logs, exe;

    explicit Scratch(const std::string& tag) {
        static unsigned serial = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root = fs::temp_directory_path() /
               ("velmora-bench-" + tag + "-" + std::to_string(stamp) + "-" + std::to_string(serial++));
        srv = root / "srv";
        logs = root / "logs";
        fs::create_directories(srv);
        fs::create_directories(logs);
        exe = srv / (std::string("velmora") + exeSuffix);
        fs::copy_file(ownDir() / (std::string("velmora-test-server") + exeSuffix), exe);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void plan(const std::string& text) const { writeText(srv / "plan.txt", text); }
    std::size_t runs() const { return countLines(srv / "runs.txt"); }
    // The child command of a run, as the run cycle builds it, writing into `out` and `err`.
    platform::Command command(const platform::File& out, const platform::File& err) const {
        platform::Command cmd;
        cmd.path = utf8(exe);
        cmd.dir = utf8(srv);
        cmd.out = &out;
        cmd.err = &err;
        cmd.creationFlags = platform::createNewProcessGroup;
        return cmd;
    }
};

// ---- time and figures

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure: `metric value unit`.
inline void figure(const std::string& metric, double value, const char* unit) {
    std::printf("%s %.6g %s\n", metric.c_str(), value, unit);
    std::fflush(stdout);
}

// ---- options: --name value pairs

class Options {
public:
    Options(int argc, char** argv) : args_(argv + 1, argv + argc) {}
    std::string text(std::string_view name, std::string fallback) const {
        for (std::size_t i = 0; i + 1 < args_.size(); ++i)
            if (args_[i] == std::string("--") + std::string(name)) return args_[i + 1];
        return fallback;
    }
    long number(std::string_view name, long fallback) const {
        const std::string v = text(name, "");
        return v.empty() ? fallback : std::stol(v);
    }

private:
    std::vector<std::string> args_;
};

}  // namespace velmora::bench
