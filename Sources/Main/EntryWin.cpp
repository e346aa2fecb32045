// Process entry on Windows: the wide command line is split by the system's
// own rules; the C runtime's argument vector is not used.
#include "Main/Main.h"
#include "Main/ProcessArgumentsWin.h"

int main ()
{
    return static_cast<int> (StickwellTool::Main (StickwellTool::GetProcessArguments ()));
}
