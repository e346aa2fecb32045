/*
 * Prints the results of the commands to standard output as short text lines and copies each line
 * to the log. Both public results go through PrintLine, which keeps the two outputs in the same
 * order.
 */
#include "ProgramResult/ProgramResult.h"

#include <cstdio>

#include "Base/Logger.h"
#include "Base/TextConversion.h"
#include "CodeMeter/CodeMeterUtils.h"

namespace StickwellTool
{

// The one instance is made on the first call.
ProgramResult& ProgramResult::GetInstance ()
{
    static ProgramResult instance;
    return instance;
}

ProgramResult::~ProgramResult () = default;

void ProgramResult::PrintLine (const std::string& text)
{
    // The text is passed as an argument, not as the format, so a percent sign in it is printed as
    // it is.
    std::printf ("%s\n", text.c_str ());
    // A caller reading the output through a pipe sees each line at once.
    std::fflush (stdout);
    Logger::GetInstance ().WriteLine (L"Result: " + WidenBytes (text));
}

void ProgramResult::PrintCheckResult (bool internet, int hidChangeNumber, int firmwareUpdateNumber)
{
    PrintLine (std::string ("Internet:") + (internet ? "yes" : "no"));
    PrintLine ("HIDChangeNumber:" + std::to_string (hidChangeNumber));
    PrintLine ("FirmwareUpdateNumber:" + std::to_string (firmwareUpdateNumber));
}

void ProgramResult::PrintChangeHIDResult (const ChangeHIDResult& result)
{
    // Full success is a single line for the whole run, without serial numbers.
    if (result.IsSuccess ())
    {
        PrintLine ("Success");
        return;
    }
    for (const BoxChangeResult& entry : result.GetEntries ())
    {
        std::string text;
        switch (static_cast<ChangeHIDStatus> (entry.status))
        {
        case ChangeHIDStatus::Success:
            // Continues the for loop, so a box that succeeded gets no line here.
            continue;
        case ChangeHIDStatus::FirmwareError:
            text = "Firmware Error";
            break;
        case ChangeHIDStatus::HIDError:
            text = "HID Error";
            break;
        // The status is stored as a plain int32_t, so a value outside the known ones can arrive;
        // its box is still printed.
        default:
            LogError ("\"Unknown result!\"", __FILE__, __LINE__, "StickwellTool::ProgramResult::PrintChangeHIDResult");
            text = "Unknown";
            break;
        }
        PrintLine ("SN:" + HardwareIDToString (entry.hardwareID) + " " + text);
    }
}

}
