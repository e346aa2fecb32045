#include "ChangeHIDCompatibility/ChangeHIDCompatibility.h"

#include <functional>
#include <vector>

#include "Activity/ActivityReport.h"
#include "ChangeLock/ChildRecord.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"
#include "ChangeLock/MachineLock.h"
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
    // An interrupt while cmu32 works waits for it (Interrupt.h); after an
    // interrupt the runner starts no cmu32. Recorded beside the change lock
    // while it runs: a run killed meanwhile leaves the record, and the next
    // change run waits for this cmu32.
    const ChildAtWork atWork (HardwareIDToWString (hardwareID));
    ChildRecord record;
    const ChildStartedHandler recordChild = [&record] (const ProcessRecord& child) {
        record.Make (GetMachineLockFolder (), L"KVStickwellTool-change", child);
    };
    return RunProcess (command, recordChild) == 0;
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

namespace
{

// An interrupted run delivers no kept reports: they wait for the next run.
void DeliverPendingUnlessInterrupted (ReportOutbox* outbox)
{
    if (!IsInterrupted ())
        outbox->DeliverPending ();
}

}

unsigned ChangeHIDCompatibility (bool handleAllBoxes, const std::wstring& hotfixVersion)
{
    // Reports that earlier runs could not deliver go before this run's first
    // own report, or at the end when it makes none.
    ReportOutbox outbox;

    // One change run at a time on the machine, from before the sticks are
    // listed to the end: a second run then finds what the first has done.
    // A run that cannot have the lock works on no stick; Acquire has logged
    // which lock and why.
    const std::function<void ()> logWait = [] () {
        Logger::GetInstance ().WriteLine (L"Another change run is working; waiting for it to end.");
    };
    MachineLock changeLock (L"KVStickwellTool-change");
    if (!changeLock.Acquire (logWait) &&
        LogError ("!changeLock.Acquire (logWait)", __FILE__, __LINE__, "StickwellTool::ChangeHIDCompatibility"))
    {
        DeliverPendingUnlessInterrupted (&outbox);
        return 1;
    }
    // A cmu32 that a killed run left at work still counts as that run's.
    const std::function<void (uint64_t)> logChildWait = [] (uint64_t processId) {
        Logger::GetInstance ().WriteLine (L"A cmu32 that an earlier change run started is still working (process " +
                                          std::to_wstring (processId) + L"); waiting for it to end.");
    };
    if (!WaitForRecordedChildren (GetMachineLockFolder (), L"KVStickwellTool-change", logChildWait) &&
        LogError ("!WaitForRecordedChildren (GetMachineLockFolder (), L\"KVStickwellTool-change\", logChildWait)",
                  __FILE__, __LINE__, "StickwellTool::ChangeHIDCompatibility"))
    {
        DeliverPendingUnlessInterrupted (&outbox);
        return 1;
    }

    std::vector<BoxCheckResult> checkResults;
    const unsigned checkCode = CheckHIDCompatibility (handleAllBoxes, &checkResults);
    if (checkCode != 0)
    {
        DeliverPendingUnlessInterrupted (&outbox);
        return checkCode;
    }

    ChangeHIDResult changeResult (checkResults.size ());

    std::wstring cmuPath;
    if (!GetCMUPath (&cmuPath) &&
        LogError ("!GetCMUPath (&cmuPath)", __FILE__, __LINE__, "StickwellTool::ChangeHIDCompatibility"))
    {
        ProgramResult::GetInstance ().PrintChangeHIDResult (changeResult);
        DeliverPendingUnlessInterrupted (&outbox);
        return 1;
    }

    for (const BoxCheckResult& checkResult : checkResults)
    {
        // The safe point between sticks: after an interrupt no further stick
        // is started. The stick that cmu32 worked on when it came has been
        // finished by that cmu32, recorded and reported; the remaining ones
        // are left as they are, with no result line and no report.
        if (IsInterrupted ())
            break;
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
            // An interrupt during the firmware update leaves the switch for
            // the next run: the stick stays updated and unswitched.
            const bool ok = !IsInterrupted () && RunCMU (cmuPath, hardwareID, L"--set-config-disk HidCommunication");
            status = static_cast<int32_t> (ok ? ChangeHIDStatus::Success : ChangeHIDStatus::HIDError);
            changeResult.SetResult (hardwareID, status);
            return ok;
        };

        ApplyHIDAction (checkResult.action, UpdateFirmwareStep, ChangeToHIDStep);
        ReportHIDConversion (hardwareID, checkResult.firmwareVersion, newFirmware, checkResult.action, status,
                             hotfixVersion, &outbox);
    }

    ProgramResult::GetInstance ().PrintChangeHIDResult (changeResult);
    DeliverPendingUnlessInterrupted (&outbox);
    return changeResult.IsSuccess () ? 0 : 1;
}

}
