/*
 * Runs the tool once, from opening the log to the exit code. The arguments are logged before they
 * are parsed, so a rejected command line can be read in the log as well. The parsed options then
 * select one command, whose return value becomes the result, and an interrupt is taken into
 * account last.
 */
#include "Main/Main.h"

#include "Base/Interrupt.h"
#include "Base/LogFile.h"
#include "Base/Logger.h"
#include "Main/CommandLineOptions.h"
#include "ChangeHIDCompatibility/ChangeHIDCompatibility.h"
#include "CheckHIDCompatibility/CheckHIDCompatibilityCommand.h"

namespace StickwellTool
{

unsigned Main (const std::vector<std::wstring>& arguments)
{
    Logger& logger = Logger::GetInstance ();
    logger.Open ();
    logger.WriteLine (L"Start KESTRAVOND Stickwell tool (" + GetUTCTimeString () + L")");

    logger.Write (L"Command:");
    for (const std::wstring& argument : arguments)
        logger.Write (L" " + argument);
    logger.WriteLine (L"");

    const CommandLine commandLine = ParseCommandLine (arguments);
    unsigned result = 0;
    if (!commandLine.commandLineValid &&
        LogError ("\"Wrong command line parameters\"", __FILE__, __LINE__, "StickwellTool::Main"))
    {
        // No command runs in this case, whatever valid options came before the wrong one.
        result = 10;
    }
    else if (commandLine.checkRequested)
    {
        // The check comes first in the chain: when both commands are requested, only the check
        // runs.
        logger.WriteLine (L"Check HID compatibility");
        result = CheckHIDCompatibilityCommand (commandLine.handleAllBoxes);
    }
    else if (commandLine.changeRequested)
    {
        logger.WriteLine (L"Change HID compatibility");
        result = ChangeHIDCompatibility (commandLine.handleAllBoxes, commandLine.hotfixVersion);
    }

    // The commands stop at their next safe point; what stopped them is said
    // once, here. An interrupted run never ends with 0.
    if (IsInterrupted () &&
        LogErrorDetail (L"The run was interrupted by " + GetInterruptName (GetInterruptKind ()) + L".",
                        "IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::Main"))
    {
        // A code that already tells of a failure is kept: 0 becomes 1, while 10 stays 10.
        if (result == 0)
            result = 1;
    }

    logger.WriteLine (L"End (" + GetUTCTimeString () + L")");
    logger.Close ();
    return result;
}

}
