// The console commands against the SCM: install, remove, start and stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/cmdline.hpp"  // serviceCommandLine, the entry that install writes
#include "platform/error.hpp"
#include "platform/platform.hpp"

namespace velmora {

inline constexpr std::chrono::seconds stateWaitTimeout(30);
inline constexpr std::chrono::milliseconds statePollInterval(250);

Err install(const std::string& name, const std::string& exe, const std::string& logDir,
            const std::string& display, const std::string& desc);
// install for another program than the running one: the package's custom actions run inside
// the installer, and write the entry for the program they installed.
Err installProgram(const std::string& program, const std::string& name, const std::string& exe,
                   const std::string& logDir, const std::string& display, const std::string& desc);
Err remove(const std::string& name);
Err start(const std::string& name);
Err stop(const std::string& name);

// Opens the SCM and the service `name`, calls `fn` with the service, closes both.
Err withService(const std::string& name, const std::function<Err(const platform::ScHandle&)>& fn);

// Queries the service's status every statePollInterval, the first time at once, for at most
// stateWaitTimeout (no query starts at or after it), until `reached` says true: then true; false
// when the time is over. A failed query ends it with "query service: <cause>", an error of
// `reached` with that error.
Result<bool> pollService(const platform::ScHandle& service,
                         const std::function<Result<bool>(const platform::ServiceProcessStatus&)>& reached);

// pollService until the state is `want`; "service did not reach target state within 30s" when it
// is not in time.
Err waitForState(const platform::ScHandle& service, ServiceState want);

}  // namespace velmora
