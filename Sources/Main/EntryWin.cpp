// Process entry on Windows: the wide command line is split by the system's
// own rules; the C runtime's argument vector is not used.
#include "Base/Interrupt.h"
#include "Main/Main.h"
#include "Main/ProcessArgumentsWin.h"

int main ()
{
    // Before anything else: an interrupt from here on asks the run to stop
    // at its next safe point and never cuts a cmu32 run short.
    StickwellTool::InstallInterruptHandlers ();
    return static_cast<int> (StickwellTool::Main (StickwellTool::GetProcessArguments ()));
}
