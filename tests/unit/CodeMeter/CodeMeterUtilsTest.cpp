/*
 * Drives the box listing, the relevance check and the version query against a simulated runtime
 * whose state is a short text script. Three results are compared: the boxes returned, the lines
 * logged and the runtime calls recorded. ListBoxes is the common path for the listing tests: it
 * sets the state, opens a SubSystem, calls GetBoxes and hands back boxes and log as text. The call
 * record keeps growing until ClearCalls, so tests clear it before a further listing.
 */
#include <gtest/gtest.h>

#include <regex>

#include "CodeMeter/CodeMeterUtils.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"
#include "codemeter-access/SubSystem.h"

using namespace StickwellTool;
using Protection2::CodeMeter::HardwareID;
using StickwellTest::CapturedLog;
using StickwellTest::HandlesBalanced;
using StickwellTest::SimulatedRuntime;
using StickwellTest::WithoutLineNumbers;
using Strings = std::vector<std::string>;

TEST (CodeMeterUtils, TextForms)
{
    // The serial number is printed as unsigned up to 4294967295, the largest 32-bit value, and the
    // mask up to 65535, the largest 16-bit one.
    EXPECT_EQ (HardwareIDToString (HardwareID (3, 1234567)), "3-1234567");
    EXPECT_EQ (HardwareIDToString (HardwareID (3, 4294967295u)), "3-4294967295");
    EXPECT_EQ (HardwareIDToWString (HardwareID (65535, 0)), L"65535-0");

    // The second number is padded to two digits, so {2, 2} gives 2.02 and stays distinct from {2,
    // 10}, which gives 2.10.
    const struct
    {
        FirmwareVersion version;
        std::wstring text;
    } cases[] = {{{2, 2}, L"2.02"}, {{1, 9}, L"1.09"}, {{2, 10}, L"2.10"}, {{4, 10}, L"4.10"}, {{0, 0}, L"0.00"}};
    for (const auto& c : cases)
        EXPECT_EQ (FirmwareVersionToString (c.version), c.text);
}

TEST (CodeMeterUtils, HardwareIDMasksThatAreIgnored)
{
    // The neighbours 126, 129, 32766 and 32768 in the second loop show that three exact values are
    // ignored and not a range around them.
    for (const uint16_t mask : {127, 128, 32767})
        EXPECT_TRUE (HardwareID (mask, 1).HasIgnoredMask ()) << mask;
    for (const uint16_t mask : {0, 1, 3, 126, 129, 32766, 32768, 65535})
        EXPECT_FALSE (HardwareID (mask, 1).HasIgnoredMask ()) << mask;
}

// Boxes listed by GetBoxes and the log it writes, for one runtime state.
struct ListingCase
{
    const char* name;
    std::string state;
    // True skips the relevance check by firm code and status, but boxes with an ignored mask are
    // still left out.
    bool handleAllBoxes;
    // Expected boxes as mask-serial texts, in the order of the runtime and not sorted.
    Strings boxes;
    // Expected log lines, with the line number of an error replaced by N so that edits to the
    // source don't break the comparison.
    Strings log;
};

// Reads only the state and handleAllBoxes of the case; comparing boxes and log with the expected
// ones is left to the caller, which is why some callers pass empty lists for both.
Strings ListBoxes (const ListingCase& c, SimulatedRuntime* runtime, Strings* log)
{
    runtime->SetState (c.state);
    CapturedLog capturedLog;
    // Starts with a box that none of the states contains, so a list that GetBoxes failed to empty
    // would show up as an extra 9-9.
    std::vector<HardwareID> boxes {HardwareID (9, 9)};
    {
        // The inner block closes the SubSystem before the function returns, so its CmRelease is
        // already recorded when the caller looks at the calls.
        const Protection2::CodeMeter::SubSystem subSystem;
        EXPECT_TRUE (subSystem.IsAccessed ());
        GetBoxes (subSystem, c.handleAllBoxes, &boxes);
    }
    *log = WithoutLineNumbers (capturedLog.Lines ());
    Strings texts;
    for (const auto& box : boxes)
        texts.push_back (HardwareIDToString (box));
    return texts;
}

TEST (GetBoxes, ChoosesTheBoxesToHandle)
{
    // With relevance asked for, 3-1 is kept for firm code 104729 and 3-2 is dropped for lacking
    // it. 3-3 has no such code but its status has the bit 0x00100000, which keeps it with a
    // warning. 3-4 has that bit too, but reading its status fails, so it is dropped and error -7
    // is logged. 3-5 is kept by its firm code, so its failing status is never asked for and logs
    // nothing.
    const std::string relevanceSticks = "last-error -7\n"
                                        "stick 3-1 firmcodes=10,104729\n"
                                        "stick 3-2 firmcodes=10\n"
                                        "stick 3-3 status=0x00100000\n"
                                        "stick 3-4 status=0x00100040 fail=status\n"
                                        "stick 3-5 firmcodes=104729 status=0x00100000 fail=status\n";
    const ListingCase cases[] = {
        {"no stick", "", false, {}, {"No key found."}},
        {"no stick, all boxes", "", true, {}, {"No key found."}},
        {"listing fails", "fail boxes\nstick 3-1 firmcodes=104729\n", true, {}, {"No key found."}},
        {"ignored masks even with all boxes",
         "stick 127-1\nstick 3-9\nstick 128-2\nstick 32767-3\n",
         true,
         {"3-9"},
         {"Found not relevant key: 127-1", "Found not relevant key: 128-2", "Found not relevant key: 32767-3"}},
        {"ignored masks holding the firm code",
         "stick 127-1 firmcodes=104729\nstick 32767-3 firmcodes=104729\n",
         false,
         {},
         {"Found not relevant key: 127-1", "Found not relevant key: 32767-3"}},
        {"relevance by firm code and FUM mode",
         relevanceSticks,
         false,
         {"3-1", "3-3", "3-5"},
         {"Found not relevant key: 3-2", "WARNING: The 3-3 CmStick is in FUM mode.",
          "ERROR: CodeMeterAPI::CmGetInfo (boxAccess.GetHandle (), CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof "
          "(ulBoxStatus)) == 0; in file CodeMeterUtils.cpp:N, function: StickwellTool::IsFUMMode; "
          "CodeMeterErrorCode: -7",
          "Found not relevant key: 3-4"}},
        {"all boxes without relevance", relevanceSticks, true, {"3-1", "3-2", "3-3", "3-4", "3-5"}, {}},
        {"a box that cannot be opened", "stick 3-1 status=0x00100000 fail=access\n", false, {},
         {"Found not relevant key: 3-1"}},
        {"runtime order kept", "stick 5-30\nstick 2-10\nstick 4-20\n", true, {"5-30", "2-10", "4-20"}, {}},
        {"more boxes on the second call than room",
         "extra-boxes 2\nstick 5-30\nstick 2-10\nstick 4-20\n",
         true,
         {"5-30", "2-10", "4-20"},
         {}},
    };
    SimulatedRuntime runtime;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Without this, a handle left open in one case would also fail the balance check of the
        // cases after it.
        runtime.ClearCalls ();
        Strings log;
        EXPECT_EQ (ListBoxes (c, &runtime, &log), c.boxes);
        EXPECT_EQ (log, c.log);
        EXPECT_TRUE (HandlesBalanced (runtime.Calls ()));
    }
}

TEST (GetBoxes, ListsWithRoomOneThenRoomForAll)
{
    SimulatedRuntime runtime;
    Strings log;
    // The first call has room for one box but reports 3, so a second call with room for 3 is
    // needed.
    ListBoxes ({"three", "stick 5-30\nstick 2-10\nstick 4-20\n", true, {}, {}}, &runtime, &log);
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
                                     "CmGetBoxes H1 room=1 -> 3",
                                     "CmGetBoxes H1 room=3 -> 3",
                                     "CmRelease H1",
                                 }));

    // A count of 1 fits the first room, so the list is complete and no second call may follow.
    runtime.ClearCalls ();
    ListBoxes ({"one", "stick 5-30\n", true, {}, {}}, &runtime, &log);
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
                                     "CmGetBoxes H1 room=1 -> 1",
                                     "CmRelease H1",
                                 }));

    // A box plugged in between the calls: 5 reported, 3 fit, 3 walked.
    runtime.ClearCalls ();
    ListBoxes ({"extra", "extra-boxes 2\nstick 5-30\nstick 2-10\nstick 4-20\n", true, {}, {}}, &runtime, &log);
    // Entry 2 is the second CmGetBoxes, after the access and the call with room for one.
    EXPECT_EQ (runtime.Calls ()[2], "CmGetBoxes H1 room=3 -> 5");

    // A runtime that reports a count far beyond the boxes any machine holds:
    // the room is not taken from it (2^31 entries are 288 GiB), and what
    // room there is gets walked, the filled entries first in their order.
    runtime.ClearCalls ();
    const Strings boxes = ListBoxes (
        {"huge", "box-count 2147483647\nstick 5-30\nstick 2-10\nstick 4-20\n", true, {}, {}}, &runtime, &log);
    const Strings calls = runtime.Calls ();
    // Access, two listings and release: the huge count must not lead to a third attempt.
    ASSERT_EQ (calls.size (), 4u);
    EXPECT_EQ (calls[1], "CmGetBoxes H1 room=1 -> 2147483647");
    // The exact room is left open here, so it is read out of the recorded call and only its bounds
    // are checked: at least the 3 boxes present and at most 116508 entries, which is 16777216 /
    // 144 rounded down.
    std::smatch room;
    ASSERT_TRUE (std::regex_match (calls[2], room, std::regex ("CmGetBoxes H1 room=([0-9]+) -> 2147483647")))
        << calls[2];
    const size_t entries = std::stoul (room[1].str ());
    EXPECT_GE (entries, 3u);
    // A list of boxes, not a memory hog: at most 16 MiB of 144-byte entries.
    EXPECT_LE (entries * 144, size_t {16} << 20);
    // The reported count exceeds the room, so every entry of the room is returned, not just the
    // three filled ones; these are compared separately below.
    ASSERT_EQ (boxes.size (), entries);
    EXPECT_EQ (Strings (boxes.begin (), boxes.begin () + 3), (Strings {"5-30", "2-10", "4-20"}));
}

TEST (GetBoxes, RelevanceAsksForTheFirmCodeThenTheStatus)
{
    SimulatedRuntime runtime;
    Strings log;
    // The stick lacks the firm code, so the first access to it gives NULL. Only then is it opened
    // with firm code 0 to read its status. Its handle H2 is released before H1, which the listing
    // itself still uses.
    ListBoxes ({"fum", "stick 3-3 status=0x00100000\n", false, {}, {}}, &runtime, &log);
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
                                     "CmGetBoxes H1 room=1 -> 1",
                                     "CmAccess2 flags=0x00000000 firmcode=104729 mask=3 serial=3 -> NULL",
                                     "CmAccess2 flags=0x00000000 firmcode=0 mask=3 serial=3 -> H2",
                                     "CmGetInfo H2 query=16 size=4 -> 1",
                                     "CmRelease H2",
                                     "CmRelease H1",
                                 }));
}

TEST (GetBoxes, NullListIsIgnoredWithoutACall)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1\n");
    CapturedLog log;
    {
        const Protection2::CodeMeter::SubSystem subSystem;
        // Cleared after the SubSystem has opened, and compared before it closes, so that its own
        // access and release don't count as calls of GetBoxes.
        runtime.ClearCalls ();
        GetBoxes (subSystem, true, nullptr);
        EXPECT_EQ (runtime.Calls (), Strings {});
    }
    EXPECT_EQ (log.Lines (), Strings {});
}

TEST (GetCodeMeterVersion, ReadsFourNumbersOrGivesEmptyText)
{
    // A failing version query and a failing subsystem both give an empty text, and neither is
    // logged.
    const struct
    {
        std::string state;
        std::wstring version;
    } cases[] = {
        {"runtime 7.10.2.500\n", L"7.10.2.500"},
        {"runtime 65535.0.0.1\n", L"65535.0.0.1"},
        {"runtime 7.10.2.500\nfail version\n", L""},
        {"runtime 7.10.2.500\nfail subsystem\n", L""},
    };
    SimulatedRuntime runtime;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.state);
        runtime.SetState (c.state);
        runtime.ClearCalls ();
        CapturedLog log;
        EXPECT_EQ (GetCodeMeterVersion (), c.version);
        EXPECT_EQ (log.Lines (), Strings {});
        // GetCodeMeterVersion is given no SubSystem, so whatever it opens it must also release, on
        // the failing paths too.
        EXPECT_TRUE (HandlesBalanced (runtime.Calls ()));
    }
}
