/*
 * Judges what each stick needs before it can communicate as HID. The list overload opens the
 * subsystem, gets the sticks from GetBoxes and hands them one by one to the single-stick overload,
 * which opens the stick, reads its firmware version and, for recent firmware, its HID status. A
 * stick that cannot be opened or read gets the verdict Error and stays in the list, so it does not
 * stop the others.
 */
#include "CheckHIDCompatibility/CheckHIDCompatibility.h"

#include "Base/Logger.h"
#include "codemeter-access/CodeMeterAccess.h"
#include "codemeter-access/SubSystem.h"

namespace StickwellTool
{

namespace
{

// Firmware from 2.2 on can communicate as HID; older firmware needs an update
// first, which sticks with mask 0 or 1 cannot get.
bool IsRecentFirmware (const FirmwareVersion& firmwareVersion)
{
    // The minor counts only when the major is 2: 2.1 fails, 2.2 and 2.10 pass, and 3.0 passes by
    // its major alone.
    return firmwareVersion.major > 2 || (firmwareVersion.major == 2 && firmwareVersion.minor >= 2);
}

}

std::wstring HIDActionToString (HIDAction action)
{
    // There is no default case: a value without a case of its own leaves the switch and reaches
    // the last return.
    switch (action)
    {
    case HIDAction::None:
        return L"None";
    case HIDAction::ChangeToHID:
        return L"Change to HID";
    case HIDAction::FirmwareUpdateAndChangeToHID:
        return L"Firmware update and change to HID";
    case HIDAction::NotSupported:
        return L"Not support";
    case HIDAction::Error:
        return L"Error";
    }
    return L"Unknown!";
}

unsigned CheckHIDCompatibility (bool handleAllBoxes, std::vector<BoxCheckResult>* result)
{
    // The log call is part of the condition: it runs only for a null pointer, and the return is
    // taken when it gives true.
    if (result == nullptr &&
        LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::CheckHIDCompatibility"))
        return 1;
    // Cleared before the checks that can fail, so a caller that counts after 100 or 101 finds an
    // empty list, not an earlier run's verdicts.
    result->clear ();
    if (!CodeMeterAPI::IsLoaded () &&
        LogError ("!CodeMeterAPI::IsLoaded ()", __FILE__, __LINE__, "StickwellTool::CheckHIDCompatibility"))
        return 100;

    // Held open until every stick is judged.
    const Protection2::CodeMeter::SubSystem subSystem;
    if (!subSystem.IsAccessed () &&
        LogCodeMeterError ("!subSystem.IsAccessed ()", __FILE__, __LINE__, "StickwellTool::CheckHIDCompatibility"))
        return 101;

    std::vector<Protection2::CodeMeter::HardwareID> boxes;
    GetBoxes (subSystem, handleAllBoxes, &boxes);
    for (const auto& box : boxes)
    {
        const BoxVerdict verdict = CheckHIDCompatibility (box);
        result->push_back (BoxCheckResult {verdict.firmwareVersion, verdict.action, box});
        Logger::GetInstance ().WriteLine (L"HID action for " + HardwareIDToWString (box) + L": " +
                                          HIDActionToString (verdict.action));
    }
    // Also 0 when no stick was found or some were judged Error; only the verdicts tell that.
    return 0;
}

BoxVerdict CheckHIDCompatibility (const Protection2::CodeMeter::HardwareID& hardwareID)
{
    // One access serves both reads below and ends with this call, before the next stick is opened.
    const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (hardwareID, 0));
    if (boxAccess.GetHandle () == nullptr &&
        LogCodeMeterError ("boxAccess.GetHandle () == nullptr", __FILE__, __LINE__,
                           "StickwellTool::CheckHIDCompatibility"))
        return {FirmwareVersion {}, HIDAction::Error};

    const FirmwareVersion firmwareVersion = GetFirmwareVersion (boxAccess.GetHandle ());
    // {0, 0} stands for a failed read and must be caught here: the comparison below would take it
    // for old firmware and ask for an update.
    if (firmwareVersion.major == 0 && firmwareVersion.minor == 0)
        return {firmwareVersion, HIDAction::Error};
    if (IsRecentFirmware (firmwareVersion))
    {
        bool isHID = false;
        // isHID is still false after a failed read, so going on would give ChangeToHID.
        if (!GetHIDMode (boxAccess.GetHandle (), &isHID))
            return {firmwareVersion, HIDAction::Error};
        return {firmwareVersion, isHID ? HIDAction::None : HIDAction::ChangeToHID};
    }
    // Only older firmware gets here. With 2.1, mask 1 gives NotSupported and mask 3 the update;
    // with 2.2 the mask is not looked at.
    if (hardwareID.GetMask () < 2)
        return {firmwareVersion, HIDAction::NotSupported};
    return {firmwareVersion, HIDAction::FirmwareUpdateAndChangeToHID};
}

FirmwareVersion GetFirmwareVersion (CodeMeterAPI::CmHandle hCmBox)
{
    using CodeMeterAPI::CM_GEI_BOXINFO;
    CodeMeterAPI::BoxInfo cmBoxInfo {};
    if (CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXINFO, &cmBoxInfo, sizeof (cmBoxInfo)) == 0 &&
        LogCodeMeterError ("CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXINFO, &cmBoxInfo, sizeof (cmBoxInfo)) == 0",
                           __FILE__, __LINE__, "StickwellTool::GetFirmwareVersion"))
        return {};
    return {cmBoxInfo.firmwareMajor, cmBoxInfo.firmwareMinor};
}

bool GetHIDMode (CodeMeterAPI::CmHandle hCmBox, bool* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetHIDMode"))
        return false;
    using CodeMeterAPI::CM_GEI_BOXSTATUS;
    CodeMeterAPI::BoxStatus ulBoxStatus = 0;
    if (CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof (ulBoxStatus)) == 0 &&
        LogCodeMeterError ("CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof (ulBoxStatus)) == 0",
                           __FILE__, __LINE__, "StickwellTool::GetHIDMode"))
        return false;
    *result = (ulBoxStatus & CodeMeterAPI::BoxStatusHID) != 0;
    return true;
}

}
