// Timestamps and the local zone's offset from GetTimeZoneInformation-style rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/zone.hpp"

namespace velmora {
namespace {

// Checks two steps that together turn a UTC instant into local time text. offsetAt picks the
// offset in seconds from a zone's rules, and formatTimestamp shifts the instant by that offset and
// prints it. Each step has its own table, and the last test chains them for the same instant. The
// small builders in between supply zone rules, so results do not depend on the machine's own time
// zone.
TEST(FormatTimestampTest, Table) {
    // The instant is always UTC and the offset moves only the printed clock: 1709518500 reads
    // 07:45 at 19800 and 08:00 at 20700. Instants before 1970 must round down, so -1 is the last
    // second of 1969. An offset of -1800 has to keep its minus sign although its hour part is 00,
    // and an offset of zero prints as Z.
    const struct {
        std::int64_t unix;
        std::int32_t offset;
        const char* want;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {1719835389, 7200, "2024-07-01T14:03:09+02:00"},
        {1705300200, 0, "2024-01-15T06:30:00Z"},
        {1709604900, -18000, "2024-03-04T21:15:00-05:00"},
        {1709518500, 19800, "2024-03-04T07:45:00+05:30"},
        {1709518500, 20700, "2024-03-04T08:00:00+05:45"},
        {1709251199, 0, "2024-02-29T23:59:59Z"},
        {951782400, 0, "2000-02-29T00:00:00Z"},
        {951868800, 0, "2000-03-01T00:00:00Z"},
        {-2203891200, 0, "1900-03-01T00:00:00Z"},
        {4102444800, 0, "2100-01-01T00:00:00Z"},
        {253402300799, 0, "9999-12-31T23:59:59Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {0, -3600, "1969-12-31T23:00:00-01:00"},
        {0, -1800, "1969-12-31T23:30:00-00:30"},
        {0, 50400, "1970-01-01T14:00:00+14:00"},
        {0, -43200, "1969-12-31T12:00:00-12:00"},
        {1704067199, 39600, "2024-01-01T10:59:59+11:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatTimestamp(c.unix, c.offset), c.want) << c.unix << " " << c.offset;
}

// Describes a yearly switch by weekday, where week counts that weekday within the month and 5
// means the last one. The year is left at its default; setting it would select a fixed date
// instead.
ZoneSwitch weekly(int month, int week, int hour) {
    ZoneSwitch s;
    s.month = month;
    s.dayOfWeek = 0;  // Sunday
    s.day = week;
    s.hour = hour;
    return s;
}

// Bias is in minutes and is added to local time to reach UTC, so zones west of Greenwich are
// positive. Winter is 300, or -18000 seconds; summer is 300 - 60 = 240, or -14400.
ZoneRules newYork() {
    ZoneRules z;
    z.biasMinutes = 300;
    z.daylightBiasMinutes = -60;
    z.standardDate = weekly(11, 1, 2);
    z.daylightDate = weekly(3, 2, 2);
    return z;
}

// Each hour is in the clock time in force just before the switch. The hours 1 and 2 therefore both
// mean 01:00 UTC, the second being read on a clock one hour ahead.
ZoneRules london() {
    ZoneRules z;
    z.biasMinutes = 0;
    z.daylightBiasMinutes = -60;
    z.standardDate = weekly(10, 5, 2);
    z.daylightDate = weekly(3, 5, 1);
    return z;
}

// Daylight time starts in October and ends in April, so its span crosses the new year. A plain
// test for lying between start and end would get January wrong.
ZoneRules sydney() {
    ZoneRules z;
    z.biasMinutes = -600;
    z.daylightBiasMinutes = -60;
    z.standardDate = weekly(4, 1, 3);
    z.daylightDate = weekly(10, 1, 2);
    return z;
}

// Daylight from the last Sunday of a short month: week 5 must not spill into the next month.
ZoneRules lastSundayOf(int month) {
    // In April 2022 the Sundays are 3, 10, 17 and 24, so week 5 has to resolve to the 24th.
    ZoneRules z;
    z.daylightBiasMinutes = -60;
    z.daylightDate = weekly(month, 5, 1);
    z.standardDate = weekly(10, 5, 2);
    return z;
}

// With no switch dates set, the offset is the negated bias all year: -330 gives 19800.
ZoneRules fixed(std::int32_t bias) {
    ZoneRules z;
    z.biasMinutes = bias;
    return z;
}

// With the year set, day is a day of the month: 10 March and 3 November. These are the same
// moments the weekly rules give for 2024, so both forms must agree.
ZoneRules newYork2024Fixed() {
    ZoneRules z = newYork();
    z.daylightDate = {2024, 3, 0, 10, 2, 0, 0};
    z.standardDate = {2024, 11, 0, 3, 2, 0, 0};
    return z;
}

ZoneRules halfRules() {
    ZoneRules z = newYork();
    z.standardDate.month = 0;  // no switch back: no daylight saving at all
    return z;
}

// The standard bias is added to the base bias: 300 + 60 = 360 minutes, or -21600 seconds.
ZoneRules standardBiasOnly() {
    ZoneRules z;
    z.biasMinutes = 300;
    z.standardBiasMinutes = 60;
    return z;
}

// Switches are tested in pairs one second apart, which shows that the new offset applies from the
// exact second of the switch. The two London years differ on purpose: the last Sunday of March is
// the fifth in 2024 but the fourth in 2023.
TEST(OffsetAtTest, Table) {
    const struct {
        const char* name;
        ZoneRules zone;
        std::int64_t unix;
        std::int32_t want;
    } cases[] = {
        {"UTC", fixed(0), 1719835389, 0},
        {"India", fixed(-330), 1719835389, 19800},
        {"Nepal", fixed(-345), 1704067199, 20700},
        {"standard bias counts", standardBiasOnly(), 1719835389, -21600},
        {"one month 0 means no daylight saving", halfRules(), 1719835389, -18000},
        {"New York winter", newYork(), 1704067199, -18000},
        {"New York summer", newYork(), 1719835389, -14400},
        {"New York before spring switch", newYork(), 1710053999, -18000},
        {"New York at spring switch", newYork(), 1710054000, -14400},
        {"New York before autumn switch", newYork(), 1730613599, -14400},
        {"New York at autumn switch", newYork(), 1730613600, -18000},
        {"London 2024 before (fifth Sunday)", london(), 1711846799, 0},
        {"London 2024 at", london(), 1711846800, 3600},
        {"London 2024 end before", london(), 1729990799, 3600},
        {"London 2024 end at", london(), 1729990800, 0},
        {"London 2023 before (week 5 is the fourth Sunday)", london(), 1679792399, 0},
        {"London 2023 at", london(), 1679792400, 3600},
        {"London 2023 end before", london(), 1698541199, 3600},
        {"London 2023 end at", london(), 1698541200, 0},
        {"Sydney new year (daylight)", sydney(), 1704067199, 39600},
        {"Sydney summer end before", sydney(), 1712419199, 39600},
        {"Sydney summer end at", sydney(), 1712419200, 36000},
        {"Sydney winter", sydney(), 1719835389, 36000},
        {"Sydney spring before", sydney(), 1728143999, 36000},
        {"Sydney spring at", sydney(), 1728144000, 39600},
        {"Sydney December", sydney(), 1735603200, 39600},
        {"April 2022 has four Sundays, before", lastSundayOf(4), 1650761999, 0},
        {"April 2022 has four Sundays, at", lastSundayOf(4), 1650762000, 3600},
        {"February 2026, before", lastSundayOf(2), 1771721999, 0},
        {"February 2026, at", lastSundayOf(2), 1771722000, 3600},
        {"fixed dates, before", newYork2024Fixed(), 1710053999, -18000},
        {"fixed dates, at", newYork2024Fixed(), 1710054000, -14400},
        {"fixed dates, end before", newYork2024Fixed(), 1730613599, -14400},
        {"fixed dates, end at", newYork2024Fixed(), 1730613600, -18000},
    };
    for (const auto& c : cases) EXPECT_EQ(offsetAt(c.zone, c.unix), c.want) << c.name;
}

// In spring the local clock jumps from 01:59:59 to 03:00:00. In autumn it goes back to 01:00:00,
// and the printed offset is what tells the repeated hour apart.
TEST(OffsetAtTest, TimestampsAroundTheSwitches) {
    const ZoneRules ny = newYork();
    // Passes the same instant to both functions, since an offset worked out for another moment
    // could lie on the wrong side of a switch.
    auto at = [&](std::int64_t t) { return formatTimestamp(t, offsetAt(ny, t)); };
    EXPECT_EQ(at(1710053999), "2024-03-10T01:59:59-05:00");
    EXPECT_EQ(at(1710054000), "2024-03-10T03:00:00-04:00");
    EXPECT_EQ(at(1730613599), "2024-11-03T01:59:59-04:00");
    EXPECT_EQ(at(1730613600), "2024-11-03T01:00:00-05:00");
    const ZoneRules uk = london();
    EXPECT_EQ(formatTimestamp(1705300200, offsetAt(uk, 1705300200)), "2024-01-15T06:30:00Z");
}

}  // namespace
}  // namespace velmora
