#include "ChangeHIDCompatibility/ChangeHIDCompatibility.h"

#include <functional>
#include <vector>

#include "Activity/ActivityReport.h"
#include "Base/Logger.h"
#include "Base/Process.h"
#include "Base/StringTemplate.h"
#include "CheckHIDCompatibility/CheckHIDCompatibility.h"
#include "CodeMeter/ApplyHIDAction.h"
#include "CodeMeter/CMUPath.h"
#include "CodeMeter/CodeMeterUtils.h"
#include "ProgramResult/ChangeHIDResult.h"
#include "ProgramResult/ProgramResult.h"
#include "codemeter-access/CodeMeterAccess.h"

namespace StickwellTool
{

bool RunCMU (const std::wstring& cmuPath, const Protection2::CodeMeter::HardwareID& hardwareID,
             const std::wstring& argument)
{
    const StringTemplate commandTemplate (cmuPath + L" --serial %%serialNumber%% " + argument);
    std::wstring command;
    if (!commandTemplate.GetResult ({{L"serialNumber", HardwareIDToWString (hardwareID)}}, &command))
        return false;
    return RunProcess (command) == 0;
}

FirmwareVersion GetFirmwareVersion (const Protection2::CodeMeter::HardwareID& hardwareID)
{
    const CodeMeterAccess boxAccess (0, MakeBoxAccessRequest (hardwareID, 0));
    if (boxAccess.GetHandle () == nullptr &&
        LogCodeMeterError ("boxAccess.GetHandle () == nullptr", __FILE__, __LINE__,
                           "StickwellTool::GetFirmwareVersion"))
        return FirmwareVersion {0, 0};
    return GetFirmwareVersion (boxAccess.GetHandle ());
}

unsigned ChangeHIDCompatibility (bool handleAllBoxes, const std::wstring& hotfixVersion)
{
    std::vector<BoxCheckResult> checkResults;
    const unsigned checkCode = CheckHIDCompatibility (handleAllBoxes, &checkResults);
    if (checkCode != 0)
        return checkCode;

    ChangeHIDResult changeResult (checkResults.size ());

    std::wstring cmuPath;
    if (!GetCMUPath (&cmuPath) &&
        LogError ("!GetCMUPath (&cmuPath)", __FILE__, __LINE__, "StickwellTool::ChangeHIDCompatibility"))
    {
        ProgramResult::GetInstance ().PrintChangeHIDResult (changeResult);
        return 1;
    }

    for (const BoxCheckResult& checkResult : checkResults)
    {
        const Protection2::CodeMeter::HardwareID hardwareID = checkResult.hardwareID;
        if (checkResult.action == HIDAction::None || checkResult.action == HIDAction::NotSupported)
        {
            changeResult.SetResult (hardwareID, static_cast<int32_t> (ChangeHIDStatus::Success));
            continue;
        }

        int32_t status = static_cast<int32_t> (ChangeHIDStatus::Success);
        FirmwareVersion newFirmware {0, 0};

        const std::function<bool ()> UpdateFirmwareStep = [&cmuPath, &hardwareID, &changeResult, &status,
                                                           &newFirmware] () {
            const bool ok = RunCMU (cmuPath, hardwareID, L"--firmware-update");
            status = static_cast<int32_t> (ok ? ChangeHIDStatus::Success : ChangeHIDStatus::FirmwareError);
            // Read back at once: the report carries the version the stick now has.
            if (ok)
                newFirmware = GetFirmwareVersion (hardwareID);
            changeResult.SetResult (hardwareID, status);
            return ok;
        };
        const std::function<bool ()> ChangeToHIDStep = [&cmuPath, &hardwareID, &changeResult, &status] () {
            const bool ok = RunCMU (cmuPath, hardwareID, L"--set-config-disk HidCommunication");
            status = static_cast<int32_t> (ok ? ChangeHIDStatus::Success : ChangeHIDStatus::HIDError);
            changeResult.SetResult (hardwareID, status);
            return ok;
        };

        ApplyHIDAction (checkResult.action, UpdateFirmwareStep, ChangeToHIDStep);
        ReportHIDConversion (hardwareID, checkResult.firmwareVersion, newFirmware, checkResult.action, status,
                             hotfixVersion);
    }

    ProgramResult::GetInstance ().PrintChangeHIDResult (changeResult);
    return changeResult.IsSuccess () ? 0 : 1;
}

}
