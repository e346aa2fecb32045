#pragma once

#include <cstdint>
#include <string>

#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

// Firmware version of a stick; {0, 0} after a failed read.
struct FirmwareVersion
{
    int32_t major = 0;
    int32_t minor = 0;
};

// "mask-serial" in unsigned decimal, as 3-1234567.
std::string HardwareIDToString (const Protection2::CodeMeter::HardwareID& hardwareID);
std::wstring HardwareIDToWString (const Protection2::CodeMeter::HardwareID& hardwareID);

// major "." minor with the minor padded to two digits, as 2.02.
std::wstring FirmwareVersionToString (const FirmwareVersion& firmwareVersion);

}
