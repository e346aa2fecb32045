#include "CheckHIDCompatibility/CheckHIDCompatibilityCommand.h"

#include <vector>

#include "Activity/ActivityReport.h"
#include "Activity/ReportOutbox.h"
#include "Base/Interrupt.h"
#include "CheckHIDCompatibility/CheckHIDCompatibility.h"
#include "CodeMeter/ApplyHIDAction.h"
#include "ProgramResult/ProgramResult.h"

namespace StickwellTool
{

unsigned CheckHIDCompatibilityCommand (bool handleAllBoxes)
{
    // The health check comes first, before any stick is looked at.
    const bool internet = CheckInternetConnection ();
    // An interrupted check ends at once, with nothing printed: its counts
    // would be incomplete. Main says what interrupted it.
    if (IsInterrupted ())
        return 1;

    std::vector<BoxCheckResult> checkResults;
    const unsigned result = CheckHIDCompatibility (handleAllBoxes, &checkResults);
    if (IsInterrupted ())
        return result != 0 ? result : 1;

    int hidChangeNumber = 0;
    int firmwareUpdateNumber = 0;
    for (const BoxCheckResult& checkResult : checkResults)
    {
        ApplyHIDAction (
            checkResult.action,
            [&firmwareUpdateNumber] () {
                ++firmwareUpdateNumber;
                return true;
            },
            [&hidChangeNumber] () {
                ++hidChangeNumber;
                return true;
            });
    }

    // Printed also when the check failed: the counts are then 0.
    ProgramResult::GetInstance ().PrintCheckResult (internet, hidChangeNumber, firmwareUpdateNumber);

    // Reports that change runs could not deliver, once the service has shown
    // that it answers; after the printed lines, which stay as they were.
    if (internet && !IsInterrupted ())
    {
        ReportOutbox outbox;
        outbox.DeliverPending ();
    }
    return result;
}

}
