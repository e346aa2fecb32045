#pragma once

#include <string>
#include <vector>

namespace StickwellTool
{

// The options of one run, as the command line gave them.
struct CommandLine
{
    bool checkRequested = false;
    bool changeRequested = false;
    bool handleAllBoxes = false;
    std::wstring hotfixVersion;
    bool commandLineValid = true;
};

// Element 0 is the program path; every further element must be one of the
// four option names, matched exactly ("--hotfixVersion" takes the next one).
CommandLine ParseCommandLine (const std::vector<std::wstring>& arguments);

}
