// The SCM client on POSIX: there is no service manager, so every operation fails.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/backend.hpp"

namespace velmora::platform {

// The service operations ignore their arguments and return one fixed error, so callers get a plain
// failure without any system call being made. The record behind a handle is empty and is not
// created by these functions. The path of the running program is the exception: it is read from
// /proc and returned.
struct ScState {};

namespace {

Error noServiceManager() { return Error::make("no service manager on this system"); }

}  // namespace

void ScTraits::close(ScState* sc) noexcept { delete sc; }

Result<ScHandle> openSCManager(std::uint32_t) { return noServiceManager(); }
Result<ScHandle> openService(const ScHandle&, const std::string&, std::uint32_t) {
    return noServiceManager();
}
Result<ScHandle> createService(const ScHandle&, const CreateServiceArgs&) { return noServiceManager(); }
Err setDescription(const ScHandle&, const std::string&) { return noServiceManager(); }
Err deleteService(const ScHandle&) { return noServiceManager(); }
Err startService(const ScHandle&) { return noServiceManager(); }
Err sendStopControl(const ScHandle&) { return noServiceManager(); }
Result<ServiceProcessStatus> queryServiceStatus(const ScHandle&) { return noServiceManager(); }
Result<ServiceConfig> queryServiceConfig(const ScHandle&) { return noServiceManager(); }
Err changeServiceBinaryPath(const ScHandle&, const std::string&) { return noServiceManager(); }
Err changeServiceDisplayName(const ScHandle&, const std::string&) { return noServiceManager(); }

Result<std::string> executablePath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return osError(posix::lastErrno());
        // readlink adds no terminator and cuts a long target without an error. A result that fills
        // the buffer may therefore be cut, so it is read again with twice the room, 256 then 512
        // bytes.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace velmora::platform
