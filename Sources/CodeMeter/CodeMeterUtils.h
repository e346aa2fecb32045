#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CodeMeter/StickTypes.h"
#include "codemeter-access/HardwareID.h"
#include "codemeter-access/SubSystem.h"

namespace StickwellTool
{

// A box that holds this firm code is one the tool handles.
inline constexpr uint32_t RelevantFirmCode = 104729;

// The most entries GetBoxes makes room for (9 MiB), far beyond the boxes a
// machine can hold. The count comes from the runtime and is not to be
// trusted with an allocation: more boxes than this are walked as far as the
// room goes, as when a box is plugged in between the two calls.
inline constexpr int32_t MaxBoxEntries = 65536;

// "mask-serial" in unsigned decimal, as 3-1234567.
std::string HardwareIDToString (const Protection2::CodeMeter::HardwareID& hardwareID);
std::wstring HardwareIDToWString (const Protection2::CodeMeter::HardwareID& hardwareID);

// major "." minor with the minor padded to two digits, as 2.02.
std::wstring FirmwareVersionToString (const FirmwareVersion& firmwareVersion);

// Replaces boxes with the boxes to handle, in the runtime's order: every box
// but those with an ignored mask when handleAllBoxes is set, otherwise only
// the relevant ones. Every box left out is logged.
void GetBoxes (const Protection2::CodeMeter::SubSystem& subSystem, bool handleAllBoxes,
               std::vector<Protection2::CodeMeter::HardwareID>* boxes);

// The box reports FUM mode; false also when it cannot be opened.
bool IsFUMMode (const Protection2::CodeMeter::HardwareID& hardwareID);

// The box holds RelevantFirmCode, or is in FUM mode (logged as a warning).
bool IsRelevantBox (const Protection2::CodeMeter::HardwareID& hardwareID);

// The runtime version as four numbers joined by ".", as 7.10.2.500; empty
// when it cannot be read (not logged).
std::wstring GetCodeMeterVersion ();

}
