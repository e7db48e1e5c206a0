// The service host contract's records and their codes: what the handler reports to the SCM
// and what the SCM asks of it.
#pragma once

#include <cstdint>

namespace velmora {

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct ServiceStatus {
    std::uint32_t state = 0;
    std::uint32_t accepts = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t processId = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ControlRequest {
    std::uint32_t command = 0;
    std::uint32_t eventType = 0;
    std::uintptr_t eventData = 0;
    ServiceStatus currentStatus;
    std::uintptr_t context = 0;
};

}  // namespace velmora
