// Windows command-line splitting and quoting, and the service entry's command line.
#include "platform/cmdline.hpp"

namespace velmora {

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        std::size_t slashes = 0;
        for (; i < n; ++i) {
            const char c = line[i];
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"') {
                arg.append(slashes / 2, '\\');
                const bool escaped = slashes % 2 == 1;
                slashes = 0;
                if (escaped) {
                    arg += '"';
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    // The old C runtime rule: "" inside quotes is a literal quote and ends quoting.
                    arg += '"';
                    ++i;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            if (!quoted && isBlank(c)) break;
            arg.append(slashes, '\\');
            slashes = 0;
            arg += c;
        }
        arg.append(slashes, '\\');
        args.push_back(std::move(arg));
    }
    return args;
}

std::string quoteArg(std::string_view text) {
    if (text.empty()) return "\"\"";
    if (text.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(text);
    const bool enclose = text.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    out.reserve(text.size() + 8);
    if (enclose) out += '"';
    std::size_t slashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++slashes;
        } else {
            if (c == '"') {
                out.append(slashes + 1, '\\');
            }
            slashes = 0;
        }
        out += c;
    }
    if (enclose) {
        out.append(slashes, '\\');
        out += '"';
    }
    return out;
}

std::string serviceCommandLine(const std::string& program, const std::string& exe,
                               const std::string& logDir) {
    return quoteArg(program) + " " + quoteArg("--exe") + " " + quoteArg(exe) + " " + quoteArg("--log-dir") +
           " " + quoteArg(logDir);
}

}  // namespace velmora
