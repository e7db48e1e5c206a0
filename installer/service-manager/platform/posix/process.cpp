// System messages, the process command line and standard error on POSIX.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/cmdline.hpp"
#include "platform/posix/backend.hpp"

namespace velmora::platform {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); take either.
[[maybe_unused]] const char* pickMessage(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pickMessage(const char* text, const char*) { return text; }

}  // namespace

std::string systemMessage(std::uint32_t code) {
    char buf[256] = {};
    const char* text = pickMessage(::strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) out = "unknown error " + std::to_string(code);
    return out;
}

Error osError(std::uint32_t code) { return Error::fromOs(code, systemMessage(code)); }

std::string processCommandLine() {
    // The arguments come back quoted by the Windows rules, so that the logic's splitting
    // returns each of them unchanged.
    std::string raw;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    posix::closeQuietly(fd);

    std::string line;
    std::size_t start = 0;
    bool first = true;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        if (!first) line += ' ';
        line += quoteArg(std::string_view(raw).substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return line;
}

void writeStderr(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace velmora::platform
