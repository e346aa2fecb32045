#pragma once

// The process's own arguments on Windows: the wide command line split by the
// system's rules (CommandLineToArgvW); the C runtime's argument vector is not
// used. Header-only, so the tests' Windows launcher splits its line alike.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace StickwellTool
{

// Empty when CommandLineToArgvW gives no array.
inline std::vector<std::wstring> GetProcessArguments ()
{
    std::vector<std::wstring> arguments;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW (::GetCommandLineW (), &count);
    if (argv == nullptr)
        return arguments;
    for (int i = 0; i < count; ++i)
        arguments.emplace_back (argv[i]);
    // The pieces are copied; the array goes on every path from here.
    ::LocalFree (argv);
    return arguments;
}

}
