// Process entry on POSIX systems: the arguments arrive as UTF-8 in argv.
#include <string>
#include <vector>

#include "Base/Interrupt.h"
#include "Base/TextConversion.h"
#include "Main/Main.h"

int main (int argc, char* argv[])
{
    // Before anything else: an interrupt from here on asks the run to stop
    // at its next safe point and never cuts a cmu32 run short.
    StickwellTool::InstallInterruptHandlers ();
    std::vector<std::wstring> arguments;
    arguments.reserve (argc > 0 ? static_cast<size_t> (argc) : 0);
    for (int i = 0; i < argc; ++i)
        arguments.push_back (StickwellTool::Utf8ToWide (argv[i] != nullptr ? argv[i] : ""));
    return static_cast<int> (StickwellTool::Main (arguments));
}
