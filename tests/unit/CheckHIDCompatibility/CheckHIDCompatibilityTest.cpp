/*
 * Runs the HID check against a simulated CodeMeter runtime and compares what comes out with
 * literal texts. A test first gives the runtime its sticks as lines of state text, then makes the
 * call, and then reads the results, the captured log and, in some tests, the recorded runtime
 * calls. The Describe helpers turn results into short strings, so the tables can hold plain text.
 * The state has to be set before the check, and the log capture has to be alive while the check
 * runs.
 */
#include <gtest/gtest.h>

#include "CheckHIDCompatibility/CheckHIDCompatibility.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"
#include "codemeter-access/CodeMeterAccess.h"

using namespace StickwellTool;
using Protection2::CodeMeter::HardwareID;
using StickwellTest::CapturedLog;
using StickwellTest::HandlesBalanced;
using StickwellTest::SimulatedRuntime;
using StickwellTest::WithoutLineNumbers;
using Strings = std::vector<std::string>;

namespace
{

// Gives the stick, the firmware and the action as a number, such as "3-101 0.5 2". The tables
// below depend on this exact form, and one of them also cuts the stick's name out of it.
std::string Describe (const BoxCheckResult& result)
{
    return HardwareIDToString (result.hardwareID) + " " + std::to_string (result.firmwareVersion.major) + "." +
           std::to_string (result.firmwareVersion.minor) + " " + std::to_string (static_cast<int> (result.action));
}

// Keeps the order and the number of the results, so comparing the lists also finds a missing,
// repeated or misplaced stick.
Strings Describe (const std::vector<BoxCheckResult>& results)
{
    Strings texts;
    for (const auto& result : results)
        texts.push_back (Describe (result));
    return texts;
}

}

TEST (HIDActionToString, TextsOfTheLog)
{
    // The last two rows cast numbers that no named action here has, 5 and -1: they must give the
    // fallback text.
    const struct
    {
        HIDAction action;
        std::wstring text;
    } cases[] = {
        {HIDAction::None, L"None"},
        {HIDAction::ChangeToHID, L"Change to HID"},
        {HIDAction::FirmwareUpdateAndChangeToHID, L"Firmware update and change to HID"},
        {HIDAction::NotSupported, L"Not support"},
        {HIDAction::Error, L"Error"},
        {static_cast<HIDAction> (5), L"Unknown!"},
        {static_cast<HIDAction> (-1), L"Unknown!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ (HIDActionToString (c.action), c.text);
    // The expected strings of the other tests hold actions as numbers. Renumbering the enum would
    // change what those strings mean, so two of the values are pinned here.
    EXPECT_EQ (static_cast<int> (HIDAction::FirmwareUpdateAndChangeToHID), 2);
    EXPECT_EQ (static_cast<int> (HIDAction::Error), 4);
}

// One stick per row of the decision table, all checked in one run.
TEST (CheckHIDCompatibility, DecidesFromFirmwareMaskAndHIDMode)
{
    // Firmware 0.0 is an error. Below 2.2, masks 2 and 3 get the update (2) and masks 0 and 1 are
    // not supported (3), even where status 0x40 is set, as for 3-107. From 2.2 on the mask no
    // longer matters: bit 0x40 set gives 0, clear gives 1. The minor number is compared as a whole
    // number, so 2.10 is newer than 2.2. 0xFFFFFFBF sets every bit except 0x40.
    const struct
    {
        std::string stick;
        std::string expected;
        std::string logText;
    } cases[] = {
        {"3-100 firmware=0.0", "3-100 0.0 4", "Error"},
        {"3-101 firmware=0.5", "3-101 0.5 2", "Firmware update and change to HID"},
        {"1-102 firmware=0.5", "1-102 0.5 3", "Not support"},
        {"3-103 firmware=1.30", "3-103 1.30 2", "Firmware update and change to HID"},
        {"1-104 firmware=1.30", "1-104 1.30 3", "Not support"},
        {"0-105 firmware=1.30", "0-105 1.30 3", "Not support"},
        {"2-106 firmware=2.0", "2-106 2.0 2", "Firmware update and change to HID"},
        {"3-107 firmware=2.1 status=0x40", "3-107 2.1 2", "Firmware update and change to HID"},
        {"1-108 firmware=2.1", "1-108 2.1 3", "Not support"},
        {"3-109 firmware=2.2 status=0x40", "3-109 2.2 0", "None"},
        {"3-110 firmware=2.2 status=0xFFFFFFBF", "3-110 2.2 1", "Change to HID"},
        {"1-111 firmware=2.2", "1-111 2.2 1", "Change to HID"},
        {"3-112 firmware=3.0 status=0x00100040", "3-112 3.0 0", "None"},
        {"3-113 firmware=3.0", "3-113 3.0 1", "Change to HID"},
        {"3-114 firmware=2.10", "3-114 2.10 1", "Change to HID"},
        {"3-115 firmware=255.255 status=0x40", "3-115 255.255 0", "None"},
        // Old firmware never needs the status: its failure does not matter.
        {"3-116 firmware=1.30 fail=status", "3-116 1.30 2", "Firmware update and change to HID"},
    };
    std::string state;
    Strings expected;
    Strings expectedLog;
    for (const auto& c : cases)
    {
        state += "stick " + c.stick + "\n";
        expected.push_back (c.expected);
        // The stick's name is the expected text up to its first space: "3-101 0.5 2" gives "HID
        // action for 3-101: " and then the row's text.
        expectedLog.push_back ("HID action for " + c.expected.substr (0, c.expected.find (' ')) + ": " + c.logText);
    }
    SimulatedRuntime runtime;
    runtime.SetState (state);
    CapturedLog log;
    std::vector<BoxCheckResult> results;
    // The code is 0 although the first stick ends in Error: a single stick's failure shows in its
    // result, not in the return value.
    EXPECT_EQ (CheckHIDCompatibility (true, &results), 0u);
    EXPECT_EQ (Describe (results), expected);
    EXPECT_EQ (log.Lines (), expectedLog);
    EXPECT_TRUE (HandlesBalanced (runtime.Calls ()));
}

TEST (CheckHIDCompatibility, OneStickInOrderOfCalls)
{
    SimulatedRuntime runtime;
    // No status is given and the expected action is 1, so bit 0x40 reads as clear.
    runtime.SetState ("stick 3-1234567 firmware=2.2 firmcodes=104729\n");
    CapturedLog log;
    std::vector<BoxCheckResult> results;
    EXPECT_EQ (CheckHIDCompatibility (false, &results), 0u);
    EXPECT_EQ (Describe (results), Strings {"3-1234567 2.2 1"});
    EXPECT_EQ (log.Lines (), Strings {"HID action for 3-1234567: Change to HID"});
    // The whole list is compared, so an extra or reordered call fails the test. H1 stays open
    // around everything else. H2, opened with the stick's firm code, is released before H3 is
    // opened, and both queries go through H3.
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
                                     "CmGetBoxes H1 room=1 -> 1",
                                     "CmAccess2 flags=0x00000000 firmcode=104729 mask=3 serial=1234567 -> H2",
                                     "CmRelease H2",
                                     "CmAccess2 flags=0x00000000 firmcode=0 mask=3 serial=1234567 -> H3",
                                     "CmGetInfo H3 query=1 size=144 -> 1",
                                     "CmGetInfo H3 query=16 size=4 -> 1",
                                     "CmRelease H3",
                                     "CmRelease H1",
                                 }));
}

TEST (CheckHIDCompatibility, FailuresOfTheRuntime)
{
    // The part that the ERROR lines share. It ends in the namespace, so each case adds its
    // function's name; N is what WithoutLineNumbers leaves in place of the line number.
    const std::string location = "; in file CheckHIDCompatibility.cpp:N, function: StickwellTool::";
    const struct
    {
        const char* name;
        std::string state;
        // Only the refused subsystem gives a code other than 0. Failures of a single stick keep 0
        // and show as action 4, with firmware 0.0 unless the firmware was read before the failure.
        unsigned code;
        Strings results;
        Strings log;
    } cases[] = {
        {"no stick", "", 0, {}, {"No key found."}},
        {"subsystem refused",
         "last-error -5\nfail subsystem\nstick 3-1 firmware=2.2\n",
         101,
         {},
         {"ERROR: !subSystem.IsAccessed ()" + location + "CheckHIDCompatibility; CodeMeterErrorCode: -5"}},
        {"box access refused",
         "last-error 210\nstick 3-1 firmware=2.2 fail=access\n",
         0,
         {"3-1 0.0 4"},
         {"ERROR: boxAccess.GetHandle () == nullptr" + location + "CheckHIDCompatibility; CodeMeterErrorCode: 210",
          "HID action for 3-1: Error"}},
        {"box info fails",
         "last-error -2147483648\nstick 3-1 firmware=2.2 fail=boxinfo\n",
         0,
         {"3-1 0.0 4"},
         {"ERROR: CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXINFO, &cmBoxInfo, sizeof (cmBoxInfo)) == 0" + location +
              "GetFirmwareVersion; CodeMeterErrorCode: -2147483648",
          "HID action for 3-1: Error"}},
        {"status fails, firmware kept",
         "last-error 33\nstick 3-1 firmware=2.2 fail=status\n",
         0,
         {"3-1 2.2 4"},
         {"ERROR: CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof (ulBoxStatus)) == 0" +
              location + "GetHIDMode; CodeMeterErrorCode: 33",
          "HID action for 3-1: Error"}},
        {"a failing stick does not stop the others",
         "stick 3-1 firmware=2.2 status=0x40\nstick 3-2 firmware=2.2 fail=boxinfo\nstick 3-3 firmware=2.1\n",
         0,
         {"3-1 2.2 0", "3-2 0.0 4", "3-3 2.1 2"},
         {"HID action for 3-1: None",
          "ERROR: CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXINFO, &cmBoxInfo, sizeof (cmBoxInfo)) == 0" + location +
              "GetFirmwareVersion; CodeMeterErrorCode: 0",
          "HID action for 3-2: Error", "HID action for 3-3: Firmware update and change to HID"}},
    };
    // One runtime serves all cases, so SetState must also drop the earlier error number: the last
    // case expects 0 after a case that set 33.
    SimulatedRuntime runtime;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        runtime.SetState (c.state);
        // Without this, the handle check at the end of the loop would also count the calls of
        // earlier cases.
        runtime.ClearCalls ();
        CapturedLog log;
        // Stale entries must not survive the check.
        std::vector<BoxCheckResult> results {BoxCheckResult {{2, 2}, HIDAction::None, HardwareID (9, 9)}};
        EXPECT_EQ (CheckHIDCompatibility (true, &results), c.code);
        // A surviving stale entry would show up as "9-9 2.2 0". The first two cases expect an
        // empty list, so it must go even when no stick is checked.
        EXPECT_EQ (Describe (results), c.results);
        EXPECT_EQ (WithoutLineNumbers (log.Lines ()), c.log);
        EXPECT_TRUE (HandlesBalanced (runtime.Calls ()));
    }
}

TEST (CheckHIDCompatibility, NullResultCallsNothing)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1 firmware=2.2\n");
    CapturedLog log;
    // The null pointer is refused before the runtime is touched, with a code different from the
    // 101 of a refused subsystem.
    EXPECT_EQ (CheckHIDCompatibility (true, nullptr), 1u);
    EXPECT_EQ (runtime.Calls (), Strings {});
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
               Strings {"ERROR: result == nullptr; in file CheckHIDCompatibility.cpp:N, function: "
                        "StickwellTool::CheckHIDCompatibility"});
}

TEST (GetHIDMode, ReadsBitSixAndLeavesTheResultOnFailure)
{
    SimulatedRuntime runtime;
    // Bit six is 0x40: the first stick has only that bit, the second every other one. The third
    // can be opened and fails only when its status is read.
    runtime.SetState ("stick 3-1 status=0x00000040\nstick 3-2 status=0xFFFFFFBF\nstick 3-3 fail=status\n");
    CapturedLog log;
    const struct
    {
        HardwareID stick;
        bool ok;
        // Set to the opposite of the expected value where the call succeeds, which proves the
        // write. The failing row starts as true, so a result reset to false would be noticed.
        bool initial;
        bool hid;
    } cases[] = {
        {HardwareID (3, 1), true, false, true},
        {HardwareID (3, 2), true, true, false},
        {HardwareID (3, 3), false, true, true},
    };
    for (const auto& c : cases)
    {
        const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (c.stick, 0));
        ASSERT_NE (boxAccess.GetHandle (), nullptr);
        bool hid = c.initial;
        EXPECT_EQ (GetHIDMode (boxAccess.GetHandle (), &hid), c.ok);
        EXPECT_EQ (hid, c.hid);
    }
    {
        const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (HardwareID (3, 1), 0));
        // The handle is valid, so the refusal can only come from the null pointer.
        EXPECT_FALSE (GetHIDMode (boxAccess.GetHandle (), nullptr));
    }
    // One log spans the whole test, so the two successful reads must have written nothing. The
    // adjacent literals join into two lines.
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
               (Strings {"ERROR: CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof "
                         "(ulBoxStatus)) == 0; in file CheckHIDCompatibility.cpp:N, function: "
                         "StickwellTool::GetHIDMode; CodeMeterErrorCode: 0",
                         "ERROR: result == nullptr; in file CheckHIDCompatibility.cpp:N, function: "
                         "StickwellTool::GetHIDMode"}));
}
