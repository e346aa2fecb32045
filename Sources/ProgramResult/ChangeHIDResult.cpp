/*
 * Gathers the status of each step per box and judges the whole run by comparing the recorded boxes
 * with the expected number.
 */
#include "ProgramResult/ChangeHIDResult.h"

#include <algorithm>

namespace StickwellTool
{

ChangeHIDResult::ChangeHIDResult (uint64_t expectedCount) : entries (), expectedCount (expectedCount)
{
}

ChangeHIDResult::~ChangeHIDResult () = default;

// For one box, Success, HIDError, FirmwareError in this order leave HIDError; a later Success does
// not clear it either.
void ChangeHIDResult::SetResult (const Protection2::CodeMeter::HardwareID& hardwareID, int32_t status)
{
    const auto entry = std::find_if (entries.begin (), entries.end (),
                                     [&] (const BoxChangeResult& box) { return box.hardwareID == hardwareID; });
    if (entry == entries.end ())
    {
        entries.push_back (BoxChangeResult {hardwareID, status});
        return;
    }
    // The first failure of a box is the one to report.
    if (entry->status == static_cast<int32_t> (ChangeHIDStatus::Success))
        entry->status = status;
}

bool ChangeHIDResult::IsSuccess () const
{
    // Catches boxes that were never recorded: two successes out of three expected are no success.
    // With 0 expected and none recorded, the result is true.
    if (entries.size () != expectedCount)
        return false;
    return std::all_of (entries.begin (), entries.end (), [] (const BoxChangeResult& box) {
        return box.status == static_cast<int32_t> (ChangeHIDStatus::Success);
    });
}

const std::vector<BoxChangeResult>& ChangeHIDResult::GetEntries () const
{
    return entries;
}

}
