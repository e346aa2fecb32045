#pragma once

#include <string>

namespace StickwellTool
{

// The quoted path of the runtime's cmu32.exe under "ProgramFiles(x86)";
// false when the variable is not set or the file cannot be read.
bool GetCMUPath (std::wstring* result);

}
