/*
 * Turns the argument list into a CommandLine in one pass from left to right. An unknown element
 * ends the pass but keeps the options read so far, so callers have to test commandLineValid before
 * the other fields, as Main does.
 */
#include "Main/CommandLineOptions.h"

namespace StickwellTool
{

CommandLine ParseCommandLine (const std::vector<std::wstring>& arguments)
{
    CommandLine commandLine;
    // A run without any option is invalid too.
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
            // The increment keeps the value from being read as an option: "--hotfixVersion
            // --handleAllBoxes" sets the version to "--handleAllBoxes" and leaves handleAllBoxes
            // false.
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
