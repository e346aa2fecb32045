#pragma once

#include <string>
#include <vector>

namespace StickwellTool
{

// The whole run: log, command line, at most one command; returns the exit code.
unsigned Main (const std::vector<std::wstring>& arguments);

}
