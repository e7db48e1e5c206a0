// The service host contract's records and their codes: what the handler reports to the SCM
// and what the SCM asks of it.
#pragma once

#include <cstdint>
#include <type_traits>

namespace velmora {

// The value of an enumerator as the SCM's records carry it.
template <class E>
requires std::is_enum_v<E>
constexpr std::underlying_type_t<E> toUnderlying(E e) { return static_cast<std::underlying_type_t<E>>(e); }

enum class ServiceState : std::uint32_t { stopped = 1, startPending = 2, stopPending = 3, running = 4 };

// Any 32-bit code the SCM sends is a value of this type; the enumerators are the ones acted on.
enum class ServiceControl : std::uint32_t { stop = 1, interrogate = 4, shutdown = 5 };

// The controls a service accepts, as a set of bits.
enum class ServiceAccept : std::uint32_t { none = 0, stop = 1, shutdown = 4 };
constexpr ServiceAccept operator|(ServiceAccept a, ServiceAccept b) {
    return static_cast<ServiceAccept>(toUnderlying(a) | toUnderlying(b));
}
constexpr ServiceAccept operator&(ServiceAccept a, ServiceAccept b) {
    return static_cast<ServiceAccept>(toUnderlying(a) & toUnderlying(b));
}

// The Win32 exit code that says "see the service-specific exit code".
inline constexpr std::uint32_t errorServiceSpecificError = 1066;

struct ServiceStatus {
    ServiceState state{};
    ServiceAccept accepts = ServiceAccept::none;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t processId = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ControlRequest {
    ServiceControl command{};
    std::uint32_t eventType = 0;
    std::uintptr_t eventData = 0;
    ServiceStatus currentStatus;
    std::uintptr_t context = 0;
};

}  // namespace velmora
