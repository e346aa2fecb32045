#pragma once

#include <string>

#include "CodeMeter/CodeMeterUtils.h"
#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

// "--changeHIDCompatibility": check, then firmware update and switch to HID
// per stick through cmu32, one activity report per stick taken up.
unsigned ChangeHIDCompatibility (bool handleAllBoxes, const std::wstring& hotfixVersion);

// Runs cmuPath " --serial <mask>-<serial> " argument; true when cmu32 ended with 0.
bool RunCMU (const std::wstring& cmuPath, const Protection2::CodeMeter::HardwareID& hardwareID,
             const std::wstring& argument);

// Opens the stick and reads its firmware version; {0, 0} on failure.
FirmwareVersion GetFirmwareVersion (const Protection2::CodeMeter::HardwareID& hardwareID);

}
