#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace StickwellTool
{

// Splits a whole command line into its arguments the way a Windows program's
// C runtime splits its own, so that a command line built for a Windows child
// reaches a POSIX child as the same argument list. The rules are listed in
// CommandLineSplit.cpp. An empty or blank command line gives no arguments.
std::vector<std::wstring> SplitCommandLine (std::wstring_view commandLine);

}
