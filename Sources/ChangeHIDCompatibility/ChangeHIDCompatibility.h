#pragma once

#include <string>

namespace StickwellTool
{

// "--changeHIDCompatibility": check, then firmware update and switch to HID
// per stick through cmu32, one activity report per stick taken up.
unsigned ChangeHIDCompatibility (bool handleAllBoxes, const std::wstring& hotfixVersion);

}
