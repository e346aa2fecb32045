/*
 * Finds the sticks to handle and puts their ids and versions into text. GetBoxes reads the
 * runtime's list through a subsystem that the caller has opened, and asks IsRelevantBox about a
 * stick unless all are wanted; that opens the stick with the firm code and falls back to
 * IsFUMMode. GetCodeMeterVersion stands apart and opens a subsystem of its own.
 */
#include "CodeMeter/CodeMeterUtils.h"

#include <algorithm>

#include "Base/Logger.h"
#include "Base/TextConversion.h"
#include "codemeter-access/CodeMeterAPI.h"
#include "codemeter-access/CodeMeterAccess.h"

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
    // The added zero keeps minor 2 (2.02) from being read as minor 20 (2.20).
    return std::to_wstring (firmwareVersion.major) + L"." + (firmwareVersion.minor < 10 ? L"0" : L"") +
           std::to_wstring (firmwareVersion.minor);
}

void GetBoxes (const Protection2::CodeMeter::SubSystem& subSystem, bool handleAllBoxes,
               std::vector<Protection2::CodeMeter::HardwareID>* boxes)
{
    if (boxes == nullptr)
        return;
    boxes->clear ();

    // Asked with room for one first: the count tells how much room is needed.
    std::vector<CodeMeterAPI::BoxInfo> buffer (1);
    int count = CodeMeterAPI::CmGetBoxes (subSystem.GetHandle (), 0, buffer.data (), 1);
    if (count > 1)
    {
        // count is above 1 here, so the cast cannot turn a negative number into a huge size. A
        // count of 3 makes room for 3, one of 70000 for 65536.
        buffer.assign (static_cast<size_t> (std::min (count, MaxBoxEntries)), CodeMeterAPI::BoxInfo {});
        count = CodeMeterAPI::CmGetBoxes (subSystem.GetHandle (), 0, buffer.data (),
                                          static_cast<uint32_t> (buffer.size ()));
    }
    // Covers both calls, so sticks pulled out in between end here too. It also keeps a negative
    // count from the cast to size_t below.
    if (count <= 0)
    {
        Logger::GetInstance ().WriteLine (L"No key found.");
        return;
    }

    // A box plugged in between the two calls, or a count beyond MaxBoxEntries,
    // raises the count past the room.
    const size_t entries = std::min (static_cast<size_t> (count), buffer.size ());
    // When the second call reports fewer than there is room for, say 2 of 3, the unfilled entries
    // are not read as boxes.
    for (size_t index = 0; index < entries; ++index)
    {
        const Protection2::CodeMeter::HardwareID box (buffer[index].boxMask, buffer[index].serialNumber);
        // The order matters: an ignored mask rules a box out even when all are wanted, and
        // IsRelevantBox, which has to open the box, runs only when its answer is needed.
        const bool taken = !box.HasIgnoredMask () && (handleAllBoxes || IsRelevantBox (box));
        if (taken)
            boxes->push_back (box);
        else
            Logger::GetInstance ().WriteLine (L"Found not relevant key: " + HardwareIDToWString (box));
    }
}

bool IsFUMMode (const Protection2::CodeMeter::HardwareID& hardwareID)
{
    const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (hardwareID, 0));
    // Not logged, unlike the failed status read below; to IsRelevantBox both simply mean that the
    // box is not in FUM mode.
    if (boxAccess.GetHandle () == nullptr)
        return false;
    using CodeMeterAPI::CM_GEI_BOXSTATUS;
    CodeMeterAPI::BoxStatus ulBoxStatus = 0;
    if (CodeMeterAPI::CmGetInfo (boxAccess.GetHandle (), CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof (ulBoxStatus)) == 0 &&
        LogCodeMeterError (
            "CodeMeterAPI::CmGetInfo (boxAccess.GetHandle (), CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof (ulBoxStatus)) == 0",
            __FILE__, __LINE__, "StickwellTool::IsFUMMode"))
        return false;
    return (ulBoxStatus & CodeMeterAPI::BoxStatusFUM) != 0;
}

bool IsRelevantBox (const Protection2::CodeMeter::HardwareID& hardwareID)
{
    {
        const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (hardwareID, RelevantFirmCode));
        if (boxAccess.GetHandle () != nullptr)
            return true;
    }
    // Released before the FUM test opens the box again: one box handle at a time.
    if (IsFUMMode (hardwareID))
    {
        Logger::GetInstance ().WriteLine (L"WARNING: The " + HardwareIDToWString (hardwareID) +
                                          L" CmStick is in FUM mode.");
        return true;
    }
    return false;
}

std::wstring GetCodeMeterVersion ()
{
    // The library is checked before the subsystem is opened, in the same order as in
    // CheckHIDCompatibility, but without a log line or a code.
    if (!CodeMeterAPI::IsLoaded ())
        return {};
    const Protection2::CodeMeter::SubSystem subSystem;
    if (!subSystem.IsAccessed ())
        return {};
    CodeMeterAPI::RuntimeVersion version {};
    if (CodeMeterAPI::CmGetInfo (subSystem.GetHandle (), CodeMeterAPI::CM_GEI_RUNTIMEVERSION, &version,
                                 sizeof (version)) == 0)
        return {};
    // The parts are not padded, unlike the minor in FirmwareVersionToString: a minor of 2 stays 2
    // here.
    return std::to_wstring (version.major) + L"." + std::to_wstring (version.minor) + L"." +
           std::to_wstring (version.build) + L"." + std::to_wstring (version.count);
}

}
