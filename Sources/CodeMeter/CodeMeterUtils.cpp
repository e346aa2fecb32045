#include "CodeMeter/CodeMeterUtils.h"

#include "Base/TextConversion.h"

namespace StickwellTool
{

std::string HardwareIDToString (const Protection2::CodeMeter::HardwareID& hardwareID)
{
    return std::to_string (hardwareID.GetMask ()) + "-" + std::to_string (hardwareID.GetSerialNumber ());
}

std::wstring HardwareIDToWString (const Protection2::CodeMeter::HardwareID& hardwareID)
{
    return WidenBytes (HardwareIDToString (hardwareID));
}

std::wstring FirmwareVersionToString (const FirmwareVersion& firmwareVersion)
{
    return std::to_wstring (firmwareVersion.major) + L"." + (firmwareVersion.minor < 10 ? L"0" : L"") +
           std::to_wstring (firmwareVersion.minor);
}

}
