// Wall and monotonic clocks, sleeping and the local zone offset on POSIX.
#include <time.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/backend.hpp"

namespace velmora::platform {

namespace {

std::chrono::nanoseconds sinceOrigin(const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

TimePoint now() {
    timespec wall{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return TimePoint{WallTime(sinceOrigin(wall)), MonoTime(sinceOrigin(mono))};
}

void sleepFor(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    if (ns <= 0) return;
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::chrono::seconds localOffsetSeconds(std::chrono::sys_seconds at) {
    // The zone is read once; a later change of TZ or of /etc/localtime is not seen, which
    // keeps the timestamps of one process consistent.
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] { ::tzset(); });
    time_t t = static_cast<time_t>(at.time_since_epoch().count());
    tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace velmora::platform
