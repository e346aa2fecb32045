// The runner's logic; each platform's steps are in ProcessWin.cpp / ProcessPosix.cpp.
#include "Base/Process.h"

#include <utility>

#include "Base/Logger.h"

namespace StickwellTool
{

int RunProcess (const std::wstring& command, const ChildStartedHandler& onStarted, bool* ptrInterruptedBeforeStart)
{
    if (ptrInterruptedBeforeStart != nullptr)
        *ptrInterruptedBeforeStart = false;
    Logger& logger = Logger::GetInstance ();
    logger.WriteLine (L"Start process: " + command);

    PipeEnd stdOutRead;
    PipeEnd stdOutWrite;
    if (!InitStdOutHandles (&stdOutRead, &stdOutWrite))
        return 1;

    // Owns what the child leaves to close on every path below.
    ProcessRecord pi;
    if (const int result = CallCreateProcess (command, std::move (stdOutWrite), &pi, onStarted); result != 0)
    {
        if (result == ProcessNotStartedForInterrupt && ptrInterruptedBeforeStart != nullptr)
            *ptrInterruptedBeforeStart = true;
        return 1;
    }

    // Read before waiting: a child that writes more than the pipe holds would
    // otherwise block forever. Each piece goes to the log at once.
    logger.WriteLine (L"Output:");
    const OutputSink toLog = [&logger] (std::string_view piece) { logger.WriteNarrow (piece); };
    if (const int result = GetStdOutput (std::move (stdOutRead), pi, &toLog); result != 0)
        return result;
    logger.WriteLine (L"");

    const int exitCode = GetExitCode (pi);
    logger.WriteLine (L"Exitcode: " + std::to_wstring (exitCode));
    logger.WriteLine (L"End process.");
    return exitCode;
}

std::string LineEndFolder::Fold (std::string_view piece)
{
    std::string folded;
    folded.reserve (piece.size () + heldCarriageReturns);
    for (const char c : piece)
    {
        if (c == '\r')
        {
            ++heldCarriageReturns;
            continue;
        }
        // Only CRs directly before a line end go.
        if (c != '\n')
            folded.append (heldCarriageReturns, '\r');
        heldCarriageReturns = 0;
        folded.push_back (c);
    }
    return folded;
}

std::string LineEndFolder::Finish ()
{
    // CRs that end the output stand directly before the line end with which
    // the runner closes it: they go too.
    heldCarriageReturns = 0;
    return std::string ();
}

}
