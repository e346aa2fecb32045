/*
 * Pins down three rules of the report outbox: which answers refuse a report, how a folder lookup
 * with no place for its result fails, and how far past the clock an order may lie. The first and
 * last are tables, and a failed row prints its status or clock. Clock bounds come from calendar
 * dates through DayMicroseconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "Activity/ReportOutbox.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::WithoutLineNumbers;

TEST (ReportOutbox, OnlyAnswersThatCanNeverSucceedRefuseTheReport)
{
    struct Case
    {
        long status;
        bool refused;
    };
    // Of the 4xx answers only 408 and 429 leave the report unrefused; 499 shows that unusual ones
    // count too. 0, 2xx, 3xx and 5xx never refuse here.
    const Case cases[] = {{0, false},   {200, false}, {301, false}, {400, true},  {401, true},  {403, true},
                          {404, true},  {408, false}, {409, true},  {413, true},  {422, true},  {429, false},
                          {499, true},  {500, false}, {502, false}, {503, false}, {504, false}, {599, false}};
    for (const Case& c : cases)
        EXPECT_EQ (IsRefusedByService (c.status), c.refused) << c.status;
}

TEST (ReportOutbox, FolderPathNeedsAPlaceForTheResult)
{
    CapturedLog log;
    EXPECT_FALSE (GetOutboxFolderPath (false, nullptr));
    EXPECT_FALSE (GetOutboxFolderPath (true, nullptr));
    // N stands where the line number was, so moving code in ReportOutbox.cpp does not break this
    // text, while renaming result does.
    const std::string line =
        "ERROR: result == nullptr; in file ReportOutbox.cpp:N, function: StickwellTool::GetOutboxFolderPath";
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()), (std::vector<std::string> {line, line}));
}

namespace
{

// Microseconds since 1970 at midnight UTC of a day, by the calendar.
uint64_t DayMicroseconds (int year, unsigned month, unsigned day)
{
    using namespace std::chrono;
    const sys_days days {std::chrono::year (year) / month / day};
    return static_cast<uint64_t> (duration_cast<microseconds> (days.time_since_epoch ()).count ());
}

}

// A clock of today can be wrong by decades, never by a thousand years; no
// clock reading makes the line run past the last order there is.
TEST (ReportOutbox, NoClockOfTodayMakesAnOrderAThousandYearsAhead)
{
    struct Case
    {
        uint64_t clock;
        uint64_t atLeast;
        uint64_t atMost;
    };
    const uint64_t last = DayMicroseconds (10000, 1, 1) - 1;
    // One day of slack on each side allows for a thousand years of fixed length. From 9000-01-01
    // the sum would reach year 10000, so the last microsecond of 9999 caps it; the largest
    // uint64_t would wrap in a plain addition.
    const Case cases[] = {
        {DayMicroseconds (2026, 12, 14), DayMicroseconds (3026, 12, 13), DayMicroseconds (3026, 12, 15)},
        {0, DayMicroseconds (2969, 12, 31), DayMicroseconds (2970, 1, 2)},
        {DayMicroseconds (8999, 1, 1), DayMicroseconds (9998, 12, 31), DayMicroseconds (9999, 1, 2)},
        {DayMicroseconds (9000, 1, 1), last, last},
        {last, last, last},
        {std::numeric_limits<uint64_t>::max (), last, last},
    };
    for (const Case& c : cases)
    {
        const uint64_t line = GetLastClockOrder (c.clock);
        EXPECT_LE (c.atLeast, line) << c.clock;
        EXPECT_LE (line, c.atMost) << c.clock;
    }
}
