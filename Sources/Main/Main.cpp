#include "Main/Main.h"

#include "Base/Logger.h"
#include "ChangeHIDCompatibility/ChangeHIDCompatibility.h"
#include "CheckHIDCompatibility/CheckHIDCompatibilityCommand.h"

namespace StickwellTool
{

namespace
{

struct CommandLine
{
    bool checkRequested = false;
    bool changeRequested = false;
    bool handleAllBoxes = false;
    std::wstring hotfixVersion;
    bool commandLineValid = true;
};

CommandLine ParseCommandLine (const std::vector<std::wstring>& arguments)
{
    CommandLine commandLine;
    if (arguments.size () < 2)
    {
        commandLine.commandLineValid = false;
        return commandLine;
    }
    for (size_t i = 1; i < arguments.size (); ++i)
    {
        const std::wstring& argument = arguments[i];
        if (argument == L"--checkHIDCompatibility")
        {
            commandLine.checkRequested = true;
        }
        else if (argument == L"--changeHIDCompatibility")
        {
            commandLine.changeRequested = true;
        }
        else if (argument == L"--handleAllBoxes")
        {
            commandLine.handleAllBoxes = true;
        }
        else if (argument == L"--hotfixVersion")
        {
            // The next element is the value whatever it holds; a missing one
            // leaves the value as it was.
            if (i + 1 >= arguments.size ())
                break;
            commandLine.hotfixVersion = arguments[++i];
        }
        else
        {
            commandLine.commandLineValid = false;
            break;
        }
    }
    return commandLine;
}

}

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
        result = 10;
    }
    else if (commandLine.checkRequested)
    {
        logger.WriteLine (L"Check HID compatibility");
        result = CheckHIDCompatibilityCommand (commandLine.handleAllBoxes);
    }
    else if (commandLine.changeRequested)
    {
        logger.WriteLine (L"Change HID compatibility");
        result = ChangeHIDCompatibility (commandLine.handleAllBoxes, commandLine.hotfixVersion);
    }

    logger.WriteLine (L"End (" + GetUTCTimeString () + L")");
    logger.Close ();
    return result;
}

}
