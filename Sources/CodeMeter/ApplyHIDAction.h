#pragma once

#include <functional>

#include "CodeMeter/StickTypes.h"

namespace StickwellTool
{

// Runs the steps an action stands for: the firmware step and, only when it
// succeeded, the HID step for FirmwareUpdateAndChangeToHID; the HID step for
// ChangeToHID; nothing for any other action. The HID step's result is the
// caller's business.
void ApplyHIDAction (HIDAction action, const std::function<bool ()>& firmwareStep,
                     const std::function<bool ()>& hidStep);

}
