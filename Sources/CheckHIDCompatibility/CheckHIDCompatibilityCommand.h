#pragma once

namespace StickwellTool
{

// "--checkHIDCompatibility": health check, stick check, summary; returns the
// check's code (0, 1, 100, 101).
unsigned CheckHIDCompatibilityCommand (bool handleAllBoxes);

}
