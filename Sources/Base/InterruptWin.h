// Windows parts of the interrupt that the tests reach: the console's control
// handler that InstallInterruptHandlers installs, called by the tests with
// the events that no console of theirs can send (a closed window, a log-off,
// a shutdown), and the hidden window that Windows tells of the end of the
// session.
#pragma once

#include <windows.h>

namespace StickwellTool
{

BOOL WINAPI OnConsoleControl (DWORD controlType);

// The hidden window, made in the background by InstallInterruptHandlers;
// nullptr until it exists.
HWND GetSessionWindow ();

}
