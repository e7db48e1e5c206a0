// Time stamps and the local zone's offset from UTC under Windows zone rules.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// One timestamp: RFC 3339 local date-time to the second, "Z" for a zero offset,
// else "+hh:mm" / "-hh:mm".
std::string formatTimestamp(std::int64_t unixSeconds, std::int32_t offsetSeconds);

// A yearly switch rule as GetTimeZoneInformation gives it (SYSTEMTIME fields). month 0 means
// no daylight saving. With year 0, `day` is the week of the month (5 = last) and `dayOfWeek`
// the weekday (0 = Sunday); otherwise it is a fixed date of that year.
struct ZoneSwitch {
    int year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0;
};
struct ZoneRules {
    std::int32_t biasMinutes = 0;  // UTC = local + bias
    std::int32_t standardBiasMinutes = 0;
    std::int32_t daylightBiasMinutes = 0;
    ZoneSwitch standardDate;  // switch to standard time (in daylight local time)
    ZoneSwitch daylightDate;  // switch to daylight time (in standard local time)
};
// The offset from UTC (local - UTC) in seconds at the instant `unixSeconds`.
std::int32_t offsetAt(const ZoneRules& zone, std::int64_t unixSeconds);

}  // namespace velmora
