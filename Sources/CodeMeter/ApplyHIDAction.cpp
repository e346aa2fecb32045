/*
 * Turns an action into calls of the steps the caller hands in; the firmware case falls through to
 * the HID case.
 */
#include "CodeMeter/ApplyHIDAction.h"

#include "Base/Logger.h"

namespace StickwellTool
{

void ApplyHIDAction (HIDAction action, const std::function<bool ()>& firmwareStep,
                     const std::function<bool ()>& hidStep)
{
    switch (action)
    {
    case HIDAction::FirmwareUpdateAndChangeToHID:
        if (!firmwareStep && LogError ("!firmwareStep", __FILE__, __LINE__, "StickwellTool::ApplyHIDAction"))
            return;
        // The check's counting step returns true, so a stick that needs both raises both counts.
        if (!firmwareStep ())
            return;
        [[fallthrough]];
    case HIDAction::ChangeToHID:
        if (!hidStep && LogError ("!hidStep", __FILE__, __LINE__, "StickwellTool::ApplyHIDAction"))
            return;
        hidStep ();
        return;
    default:
        return;
    }
}

}
