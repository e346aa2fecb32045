// The Windows console's control handler that InstallInterruptHandlers
// installs. Declared here for the tests, which call it with the events that
// no console of theirs can send (a closed window, a log-off, a shutdown).
#pragma once

#include <windows.h>

namespace StickwellTool
{

BOOL WINAPI OnConsoleControl (DWORD controlType);

}
