// RFC 3339 time stamps and yearly daylight-saving switch rules.
#include "platform/zone.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    std::int64_t year;
    int month, day;
};

CivilDate civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int daysInMonth(std::int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Seconds since the epoch, counted on the zone's own clock, of a switch in year `y`.
std::int64_t switchLocalSeconds(const ZoneSwitch& s, std::int64_t y) {
    std::int64_t day;
    if (s.year != 0) {
        day = daysFromCivil(s.year, s.month, s.day);
    } else {
        const std::int64_t first = daysFromCivil(y, s.month, 1);
        const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
        int dom = 1 + ((s.dayOfWeek - firstWeekday) % 7 + 7) % 7 + (std::clamp(s.day, 1, 5) - 1) * 7;
        while (dom > daysInMonth(y, s.month)) dom -= 7;  // week 5 means the last one
        day = first + dom - 1;
    }
    return day * 86400 + std::int64_t{s.hour} * 3600 + std::int64_t{s.minute} * 60 + s.second;
}

}  // namespace

std::string formatTimestamp(std::int64_t unixSeconds, std::int32_t offsetSeconds) {
    const std::int64_t local = unixSeconds + offsetSeconds;
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    const CivilDate date = civilFromDays(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    std::string out = buf;
    const std::int32_t offsetMinutes = offsetSeconds / 60;
    if (offsetMinutes == 0) {
        out += 'Z';
    } else {
        const std::int32_t a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', static_cast<int>(a / 60),
                      static_cast<int>(a % 60));
        out += buf;
    }
    return out;
}

std::int32_t offsetAt(const ZoneRules& zone, std::int64_t unixSeconds) {
    const std::int32_t standard = -(zone.biasMinutes + zone.standardBiasMinutes) * 60;
    const std::int32_t daylight = -(zone.biasMinutes + zone.daylightBiasMinutes) * 60;
    const ZoneSwitch& toDaylight = zone.daylightDate;
    const ZoneSwitch& toStandard = zone.standardDate;
    if (toDaylight.month < 1 || toDaylight.month > 12 || toStandard.month < 1 || toStandard.month > 12) {
        return standard;
    }
    // Both switches of the year in which the instant falls on the standard clock, as instants:
    // daylight begins at a standard-time reading and ends at a daylight-time reading.
    const std::int64_t year = civilFromDays(floorDiv(unixSeconds + standard, 86400)).year;
    const std::int64_t begins = switchLocalSeconds(toDaylight, year) - standard;
    const std::int64_t ends = switchLocalSeconds(toStandard, year) - daylight;
    const bool inDaylight = begins < ends
                                ? (unixSeconds >= begins && unixSeconds < ends)
                                : (unixSeconds >= begins || unixSeconds < ends);  // southern hemisphere
    return inDaylight ? daylight : standard;
}

}  // namespace velmora
