/*
 * Builds the path of cmu32.exe from an environment variable, confirms that the file exists and
 * returns it ready for a command line.
 */
#include "CodeMeter/CMUPath.h"

#include "Base/BaseUtils.h"
#include "Base/Logger.h"

namespace StickwellTool
{

bool GetCMUPath (std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetCMUPath"))
        return false;

    std::wstring programFilesX86;
    if (!GetEnvironmentVar (L"ProgramFiles(x86)", &programFilesX86) &&
        LogError ("!GetEnvironmentVar (L\"ProgramFiles(x86)\", &programFilesX86)", __FILE__, __LINE__,
                  "StickwellTool::GetCMUPath"))
        return false;

    *result = programFilesX86 + PathSeparator + L"CodeMeter" + PathSeparator + L"Runtime" + PathSeparator + L"bin" +
              PathSeparator + L"cmu32.exe";
    // Tested before the quotes go on, as they are no part of the file name. On failure result
    // keeps the unquoted path, so callers must go by the return value.
    if (!IsFileExist (*result) &&
        LogErrorDetail (*result, "!IsFileExist (*result)", __FILE__, __LINE__, "StickwellTool::GetCMUPath"))
        return false;

    // Quoted, because the path usually holds blanks and the command line is
    // split by the child's rules.
    *result = L"\"" + *result + L"\"";
    return true;
}

}
