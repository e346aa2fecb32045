#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CodeMeter/CodeMeterUtils.h"
#include "CodeMeter/StickTypes.h"
#include "codemeter-access/CodeMeterAPI.h"
#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

// The action's log text; "Unknown!" for a value outside the enumeration.
std::wstring HIDActionToString (HIDAction action);

// The verdict for one stick examined by the check.
struct BoxCheckResult
{
    FirmwareVersion firmwareVersion;
    HIDAction action;
    Protection2::CodeMeter::HardwareID hardwareID;
};

// Firmware version and action of one stick.
struct BoxVerdict
{
    FirmwareVersion firmwareVersion;
    HIDAction action;
};

// Lists the sticks to handle and judges each into result, logging one
// "HID action for" line per stick. Returns 0 when the check ran, 1 for a null
// result, 100 when the runtime library is not loaded and 101 when the
// subsystem cannot be opened.
unsigned CheckHIDCompatibility (bool handleAllBoxes, std::vector<BoxCheckResult>* result);

// Opens the stick and judges it from its firmware version, mask and HID mode.
BoxVerdict CheckHIDCompatibility (const Protection2::CodeMeter::HardwareID& hardwareID);

// The firmware version of an opened box; {0, 0} when it cannot be read.
FirmwareVersion GetFirmwareVersion (CodeMeterAPI::CmHandle hCmBox);

// Whether an opened box communicates as HID; false (result untouched) when
// the status cannot be read.
bool GetHIDMode (CodeMeterAPI::CmHandle hCmBox, bool* result);

}
