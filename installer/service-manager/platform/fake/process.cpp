// The fake backend: system messages, the command line and standard error of the process.
#include <cstdio>

#include "platform/fake/backend.hpp"

namespace velmora::platform {

std::string systemMessage(std::uint32_t code) {
    switch (code) {
        case 2:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case 5:
            return "Access is denied.";
        case 6:
            return "The handle is invalid.";
        case 1056:
            return "An instance of the service is already running.";
        case 1060:
            return "The specified service does not exist as an installed service.";
        case 1062:
            return "The service has not been started.";
        case 1063:
            return "The service process could not connect to the service controller.";
        case 1073:
            return "The specified service already exists.";
        default:
            return "winapi error #" + std::to_string(code);
    }
}

Error osError(std::uint32_t code) { return Error::fromOs(code, systemMessage(code)); }

std::string processCommandLine() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.commandLine;
}

void writeStderr(std::string_view bytes) {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        w.stderrText.append(bytes);
    }
    // Also the real stream, so that death tests can read what a dying process wrote.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velmora::platform
