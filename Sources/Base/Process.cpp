// The runner's logic; each platform's steps are in ProcessWin.cpp / ProcessPosix.cpp.
#include "Base/Process.h"

#include <utility>

#include "Base/Logger.h"

namespace StickwellTool
{

int RunProcess (const std::wstring& command, const ChildStartedHandler& onStarted)
{
    Logger& logger = Logger::GetInstance ();
    logger.WriteLine (L"Start process: " + command);

    PipeEnd stdOutRead;
    PipeEnd stdOutWrite;
    if (!InitStdOutHandles (&stdOutRead, &stdOutWrite))
        return 1;

    // Owns what the child leaves to close on every path below.
    ProcessRecord pi;
    if (const int result = CallCreateProcess (command, std::move (stdOutWrite), &pi); result != 0)
        return result;
    if (onStarted)
        onStarted (pi);

    // Read before waiting: a child that writes more than the pipe holds would
    // otherwise block forever.
    std::string output;
    if (const int result = GetStdOutput (std::move (stdOutRead), &output); result != 0)
        return result;

    const int exitCode = GetExitCode (pi);

    logger.WriteLine (L"Output:");
    logger.WriteNarrowLine (output);
    logger.WriteLine (L"Exitcode: " + std::to_wstring (exitCode));
    logger.WriteLine (L"End process.");
    return exitCode;
}

}
