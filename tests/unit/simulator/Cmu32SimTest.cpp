#include <gtest/gtest.h>

#include <algorithm>

#include "CheckHIDCompatibility/CheckHIDCompatibility.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"
#include "codemeter-access/CodeMeterAccess.h"

using namespace StickwellTool;
using Protection2::CodeMeter::HardwareID;
using StickwellTest::RunCmu32;
using StickwellTest::SimulatedRuntime;
using Strings = std::vector<std::string>;

namespace
{

struct StickState
{
    FirmwareVersion firmware;
    // Stays false if GetHIDMode writes nothing.
    bool hid = false;
};

// The stick as the tool sees it through the runtime stand-in.
StickState ReadStick (const HardwareID& stick)
{
    // Each read opens its own access and gives it up on return, so no handle is held while cmu32
    // runs.
    const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (stick, 0));
    StickState state;
    state.firmware = GetFirmwareVersion (boxAccess.GetHandle ());
    GetHIDMode (boxAccess.GetHandle (), &state.hid);
    return state;
}

}

TEST (Cmu32StandIn, ChangesTheStickTheRuntimeReports)
{
    SimulatedRuntime runtime;
    // firmware is the present version and update the one that a firmware update installs. The
    // second stick is there to show that it stays untouched.
    runtime.SetState ("# sample\n"
                      "stick 3-1234567 firmware=2.1 update=3.5 status=0x00100000 # old one\n"
                      "stick 3-2 firmware=2.1 update=3.5\n");
    const HardwareID stick (3, 1234567);
    StickState before = ReadStick (stick);
    EXPECT_EQ (before.firmware.major, 2);
    EXPECT_EQ (before.firmware.minor, 1);
    EXPECT_FALSE (before.hid);

    std::string output;
    EXPECT_EQ (RunCmu32 ("--serial 3-1234567 --firmware-update", &output), 0);
    // The minor number is printed with two digits: 2.1 appears as 2.01 and 3.5 as 3.05.
    EXPECT_NE (output.find ("Firmware update from 2.01 to 3.05"), std::string::npos) << output;
    // Read at once, as the tool does after the update.
    StickState updated = ReadStick (stick);
    EXPECT_EQ (updated.firmware.major, 3);
    EXPECT_EQ (updated.firmware.minor, 5);
    EXPECT_FALSE (updated.hid);

    EXPECT_EQ (RunCmu32 ("--serial 3-1234567 --set-config-disk HidCommunication", &output), 0);
    // Setting HID mode adds bit 0x40 to the status, so 0x00100000 becomes 0x00100040 in the text
    // below.
    EXPECT_TRUE (ReadStick (stick).hid);

    // Only the named stick's line changed; comments stay.
    EXPECT_EQ (runtime.ReadState (), "# sample\n"
                                     "stick 3-1234567 firmware=3.5 update=3.5 status=0x00100040 # old one\n"
                                     "stick 3-2 firmware=2.1 update=3.5\n");
    // The list also holds the calls made by ReadStick, so the two commands are searched for
    // instead of comparing the whole list.
    const Strings calls = runtime.Calls ();
    EXPECT_NE (std::find (calls.begin (), calls.end (), "cmu32 --serial 3-1234567 --firmware-update -> 0"),
               calls.end ());
    EXPECT_NE (std::find (calls.begin (), calls.end (),
                          "cmu32 --serial 3-1234567 --set-config-disk HidCommunication -> 0"),
               calls.end ());
}

TEST (Cmu32StandIn, FailsWithoutChangingTheState)
{
    // exit-firmware and exit-hid make the two commands for stick 3-1 end with 7 and 1. The other
    // rows end with 2 because of their arguments: an unknown or malformed serial, another setting
    // name, no action, the wrong order, or nothing at all.
    const std::string state = "stick 3-1 firmware=2.1 update=3.0 exit-firmware=7 exit-hid=1\nstick 3-2\n";
    const struct
    {
        std::string arguments;
        int exitCode;
    } cases[] = {
        {"--serial 3-1 --firmware-update", 7},
        {"--serial 3-1 --set-config-disk HidCommunication", 1},
        {"--serial 3-9 --firmware-update", 2},
        {"--serial 3-2 --set-config-disk Other", 2},
        {"--serial 3-2", 2},
        {"--serial x --firmware-update", 2},
        {"--firmware-update --serial 3-2", 2},
        {"", 2},
    };
    SimulatedRuntime runtime;
    runtime.SetState (state);
    for (const auto& c : cases)
    {
        std::string output;
        EXPECT_EQ (RunCmu32 (c.arguments, &output), c.exitCode) << c.arguments;
        EXPECT_FALSE (output.empty ()) << c.arguments;
        // One runtime serves all rows, so this also confirms that the next row starts from the
        // same state.
        EXPECT_EQ (runtime.ReadState (), state) << c.arguments;
    }
}

TEST (Cmu32StandIn, WritesAsMuchOutputAsAsked)
{
    SimulatedRuntime runtime;
    runtime.SetState ("cmu32-output 1000000\nstick 3-1\n");
    std::string output;
    EXPECT_EQ (RunCmu32 ("--serial 3-1 --set-config-disk HidCommunication", &output), 0);
#ifdef _WIN32
    // Standard output is in text mode there: the line feeds arrive as CR LF.
    std::erase (output, '\r');
#endif
    EXPECT_GT (output.size (), 1000000u);
    // The margin of under 200 bytes leaves room for the command's own messages beside the million
    // asked for.
    EXPECT_LT (output.size (), 1000200u);
}
