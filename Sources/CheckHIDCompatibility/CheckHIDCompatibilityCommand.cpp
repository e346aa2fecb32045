#include "CheckHIDCompatibility/CheckHIDCompatibilityCommand.h"

#include <vector>

#include "Activity/ActivityReport.h"
#include "Activity/ReportOutbox.h"
#include "CheckHIDCompatibility/CheckHIDCompatibility.h"
#include "CodeMeter/ApplyHIDAction.h"
#include "ProgramResult/ProgramResult.h"

namespace StickwellTool
{

unsigned CheckHIDCompatibilityCommand (bool handleAllBoxes)
{
    // The health check comes first, before any stick is looked at.
    const bool internet = CheckInternetConnection ();

    std::vector<BoxCheckResult> checkResults;
    const unsigned result = CheckHIDCompatibility (handleAllBoxes, &checkResults);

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
    if (internet)
    {
        ReportOutbox outbox;
        outbox.DeliverPending ();
    }
    return result;
}

}
