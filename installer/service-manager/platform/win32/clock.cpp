// Wall and monotonic time, sleeping, and the local zone as the system reports it.
#include <limits>

#include "platform/win32/backend.hpp"
#include "platform/zone.hpp"

namespace velmora::platform {

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01; this many lie before 1970-01-01.
constexpr std::int64_t fileTimeUnixEpoch = 116444736000000000LL;

std::int64_t performanceFrequency() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? static_cast<std::int64_t>(f.QuadPart) : std::int64_t{1};
    }();
    return frequency;
}

ZoneSwitch switchOf(const SYSTEMTIME& t) {
    return ZoneSwitch{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

ZoneRules readZone() {
    TIME_ZONE_INFORMATION tzi{};
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return ZoneRules{};
    ZoneRules zone;
    zone.biasMinutes = tzi.Bias;
    zone.standardBiasMinutes = tzi.StandardBias;
    zone.daylightBiasMinutes = tzi.DaylightBias;
    zone.standardDate = switchOf(tzi.StandardDate);
    zone.daylightDate = switchOf(tzi.DaylightDate);
    return zone;
}

}  // namespace

TimePoint now() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    auto ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const std::int64_t frequency = performanceFrequency();
    const std::int64_t c = counter.QuadPart;
    TimePoint t;
    t.wall = WallTime(std::chrono::nanoseconds((ticks - fileTimeUnixEpoch) * 100));
    // Split so that the multiplication cannot overflow for any uptime.
    t.mono = MonoTime(std::chrono::nanoseconds((c / frequency) * 1000000000LL +
                                               (c % frequency) * 1000000000LL / frequency));
    return t;
}

void sleepFor(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    if (ns <= 0) return;
    std::int64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
    // Sleep takes a DWORD in which the top value means "forever": go in bounded pieces.
    constexpr std::int64_t piece = std::numeric_limits<std::int32_t>::max();
    while (ms > 0) {
        std::int64_t step = ms < piece ? ms : piece;
        Sleep(static_cast<DWORD>(step));
        ms -= step;
    }
}

std::chrono::seconds localOffsetSeconds(std::chrono::sys_seconds at) {
    // Read once: a zone change while the service runs reaches the timestamps only after a restart.
    static const ZoneRules zone = readZone();
    return std::chrono::seconds(offsetAt(zone, at.time_since_epoch().count()));
}

}  // namespace velmora::platform
