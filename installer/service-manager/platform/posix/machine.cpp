// What the Windows Installer package's steps read and change of the machine: a Windows matter.
// The native build has no installer, so every operation is refused, as the SCM client is.
#include "platform/posix/backend.hpp"

namespace velmora::platform {

struct WatchState {};

void WatchTraits::close(WatchState* watch) noexcept { delete watch; }

namespace {

Error noInstaller() { return Error::make("no Windows Installer on this system"); }

}  // namespace

Result<std::vector<ProcessInfo>> listProcesses() { return noInstaller(); }
Result<ProcessWatch> watchProcess(std::uint32_t) { return noInstaller(); }
Result<bool> waitProcessEnd(const ProcessWatch&, std::chrono::nanoseconds) { return noInstaller(); }
PathInfo pathInfo(const std::string&) { return PathInfo{}; }
Result<std::uint64_t> fileSize(const std::string&) { return noInstaller(); }
Result<std::string> readFileRange(const std::string&, std::uint64_t, std::size_t) { return noInstaller(); }
Err copyFile(const std::string&, const std::string&) { return noInstaller(); }
Err deleteFile(const std::string&) { return noInstaller(); }
Err makeFolder(const std::string&, const std::string&) { return noInstaller(); }
Result<std::string> readSecurity(const std::string&) { return noInstaller(); }
Err writeSecurity(const std::string&, const std::string&) { return noInstaller(); }
Result<std::string> administratorSid() { return noInstaller(); }
std::string accountName(const std::string& sid) { return sid; }
Err writeMachineStrings(const std::string&, const std::vector<std::pair<std::string, std::string>>&) {
    return noInstaller();
}

}  // namespace velmora::platform
