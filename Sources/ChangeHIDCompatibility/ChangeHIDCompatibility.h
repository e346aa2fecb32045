#pragma once

#include <string>

#include "CodeMeter/CodeMeterUtils.h"
#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

// "--changeHIDCompatibility": check, then firmware update and switch to HID
// per stick through cmu32, one activity report per stick taken up.
unsigned ChangeHIDCompatibility (bool handleAllBoxes, const std::wstring& hotfixVersion);

// What became of one cmu32 call.
enum class CMURun
{
    Succeeded,  // cmu32 ended with 0
    Failed,     // it did not start, or ended with another code
    NotStarted, // the run was interrupted before it started: the stick is untouched
};

// Runs cmuPath " --serial <mask>-<serial> " argument.
CMURun RunCMU (const std::wstring& cmuPath, const Protection2::CodeMeter::HardwareID& hardwareID,
             const std::wstring& argument);

// Opens the stick and reads its firmware version; {0, 0} on failure.
FirmwareVersion GetFirmwareVersion (const Protection2::CodeMeter::HardwareID& hardwareID);

}
