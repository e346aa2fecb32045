#pragma once

#include <cstdint>

// What is known and decided about one stick, shared by the check, the change
// command, the printed results and the activity report. It sits below all of
// them so that none has to include another for these types.
namespace StickwellTool
{

// Firmware version of a stick; {0, 0} after a failed read.
struct FirmwareVersion
{
    int32_t major = 0;
    int32_t minor = 0;
};

// What one stick needs. The numbers are fixed: reports and results carry them.
enum class HIDAction : int32_t
{
    None = 0,
    ChangeToHID = 1,
    FirmwareUpdateAndChangeToHID = 2,
    NotSupported = 3,
    Error = 4
};

// Outcome of one stick in the change command; stored as int32_t, since any
// other value may arrive and is printed as "Unknown".
enum class ChangeHIDStatus : int32_t
{
    Success = 0,
    HIDError = 1,
    FirmwareError = 2
};

}
