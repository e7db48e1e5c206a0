// Wall and monotonic clocks, sleeping and the local zone offset on POSIX.
#include <time.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/backend.hpp"

namespace velmora::platform {

namespace {

std::int64_t toNs(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

TimePoint now() {
    timespec wall{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return TimePoint{toNs(wall), toNs(mono)};
}

void sleepFor(std::int64_t ns) {
    if (ns <= 0) return;
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::int32_t localOffsetSeconds(std::int64_t unixSeconds) {
    // The zone is read once; a later change of TZ or of /etc/localtime is not seen, which
    // keeps the timestamps of one process consistent.
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] { ::tzset(); });
    time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace velmora::platform
