#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramResult/ChangeHIDResult.h"
#include "ProgramResult/ProgramResult.h"
#include "TestSupport.h"

using namespace StickwellTool;
using Protection2::CodeMeter::HardwareID;
using StickwellTest::CapturedLog;

namespace
{

constexpr int32_t success = static_cast<int32_t> (ChangeHIDStatus::Success);
constexpr int32_t hidError = static_cast<int32_t> (ChangeHIDStatus::HIDError);
constexpr int32_t firmwareError = static_cast<int32_t> (ChangeHIDStatus::FirmwareError);

struct Printed
{
    std::string standardOutput;
    std::vector<std::string> logLines;
};

template <typename Print> Printed Capture (Print print)
{
    CapturedLog log;
    testing::internal::CaptureStdout ();
    print (ProgramResult::GetInstance ());
    Printed printed;
    printed.standardOutput = testing::internal::GetCapturedStdout ();
    printed.logLines = log.Lines ();
    return printed;
}

}

TEST (ProgramResult, CheckSummaryGoesToStandardOutputAndLog)
{
    Printed printed = Capture ([] (ProgramResult& result) { result.PrintCheckResult (true, 0, 0); });
    EXPECT_EQ (printed.standardOutput, "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n");
    EXPECT_EQ (printed.logLines, (std::vector<std::string> {"Result: Internet:yes", "Result: HIDChangeNumber:0",
                                                            "Result: FirmwareUpdateNumber:0"}));

    printed = Capture ([] (ProgramResult& result) { result.PrintCheckResult (false, 12, -3); });
    EXPECT_EQ (printed.standardOutput, "Internet:no\nHIDChangeNumber:12\nFirmwareUpdateNumber:-3\n");
}

TEST (ProgramResult, PrintLineWidensByteByByte)
{
    const Printed printed = Capture ([] (ProgramResult& result) { result.PrintLine ("caf\xE9"); });
    EXPECT_EQ (printed.standardOutput, "caf\xE9\n");
    EXPECT_EQ (printed.logLines, std::vector<std::string> {"Result: caf\xC3\xA9"});
}

TEST (ChangeHIDResult, KeepsTheFirstFailureOfEachBoxInOrder)
{
    ChangeHIDResult result (3);
    result.SetResult (HardwareID (3, 1), success);
    result.SetResult (HardwareID (3, 2), firmwareError);
    result.SetResult (HardwareID (3, 1), hidError); // after a successful firmware step
    result.SetResult (HardwareID (3, 2), hidError); // must not hide the firmware failure
    result.SetResult (HardwareID (3, 2), success);
    result.SetResult (HardwareID (4, 1), success); // same serial, other mask: another box
    result.SetResult (HardwareID (4, 1), success);

    const auto& entries = result.GetEntries ();
    ASSERT_EQ (entries.size (), 3u);
    EXPECT_EQ (entries[0].hardwareID, HardwareID (3, 1));
    EXPECT_EQ (entries[0].status, hidError);
    EXPECT_EQ (entries[1].hardwareID, HardwareID (3, 2));
    EXPECT_EQ (entries[1].status, firmwareError);
    EXPECT_EQ (entries[2].hardwareID, HardwareID (4, 1));
    EXPECT_EQ (entries[2].status, success);
    EXPECT_FALSE (result.IsSuccess ());
}

TEST (ChangeHIDResult, SuccessNeedsEveryExpectedBoxSucceeded)
{
    EXPECT_TRUE (ChangeHIDResult (0).IsSuccess ());

    ChangeHIDResult twoBoxes (2);
    twoBoxes.SetResult (HardwareID (3, 1), success);
    EXPECT_FALSE (twoBoxes.IsSuccess ());
    twoBoxes.SetResult (HardwareID (3, 1), success);
    EXPECT_FALSE (twoBoxes.IsSuccess ()); // the same box twice is still one box
    twoBoxes.SetResult (HardwareID (3, 2), success);
    EXPECT_TRUE (twoBoxes.IsSuccess ());
    twoBoxes.SetResult (HardwareID (3, 2), hidError);
    EXPECT_FALSE (twoBoxes.IsSuccess ());
}

TEST (ProgramResult, ChangeSummary)
{
    struct Case
    {
        const char* name;
        uint64_t expectedCount;
        std::vector<BoxChangeResult> steps;
        std::string standardOutput;
    };
    const Case cases[] = {
        {"no box", 0, {}, "Success\n"},
        {"every box fine", 2, {{HardwareID (3, 1), success}, {HardwareID (3, 2), success}}, "Success\n"},
        {"firmware fine, HID failed",
         1,
         {{HardwareID (3, 1234567), success}, {HardwareID (3, 1234567), hidError}},
         "SN:3-1234567 HID Error\n"},
        {"two failures in order",
         3,
         {{HardwareID (3, 9), firmwareError}, {HardwareID (1, 1), success}, {HardwareID (65535, 4294967295u), hidError}},
         "SN:3-9 Firmware Error\nSN:65535-4294967295 HID Error\n"},
        // A box with no entry makes the run fail, but no line names it.
        {"box missing", 2, {{HardwareID (3, 1), success}}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        ChangeHIDResult result (c.expectedCount);
        for (const BoxChangeResult& step : c.steps)
            result.SetResult (step.hardwareID, step.status);
        const Printed printed = Capture ([&] (ProgramResult& program) { program.PrintChangeHIDResult (result); });
        EXPECT_EQ (printed.standardOutput, c.standardOutput);
        std::vector<std::string> expectedLog;
        for (size_t start = 0, end; (end = c.standardOutput.find ('\n', start)) != std::string::npos; start = end + 1)
            expectedLog.push_back ("Result: " + c.standardOutput.substr (start, end - start));
        EXPECT_EQ (printed.logLines, expectedLog);
    }
}

TEST (ProgramResult, UnknownStatusIsLoggedAsAnError)
{
    ChangeHIDResult result (1);
    result.SetResult (HardwareID (3, 7), 42);
    const Printed printed = Capture ([&] (ProgramResult& program) { program.PrintChangeHIDResult (result); });
    EXPECT_EQ (printed.standardOutput, "SN:3-7 Unknown\n");
    ASSERT_EQ (printed.logLines.size (), 2u);
    const std::string& error = printed.logLines[0];
    EXPECT_EQ (error.rfind ("ERROR: \"Unknown result!\"; in file ", 0), 0u) << error;
    const std::string tail = ", function: StickwellTool::ProgramResult::PrintChangeHIDResult";
    ASSERT_GT (error.size (), tail.size ());
    EXPECT_EQ (error.substr (error.size () - tail.size ()), tail);
    EXPECT_EQ (printed.logLines[1], "Result: SN:3-7 Unknown");
}
