// Runs one command line through the tool's child process runner with the
// run's log open, as the change command runs cmu32: the child's whole output
// is captured and written to the log in HOME. scripts/bench times it.
//
//   stickwell_bench_run_process "<command line>"
//
// The exit code is the child's.
#include <cstdio>

#include "Base/Logger.h"
#include "Base/Process.h"
#include "Base/TextConversion.h"

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s \"<command line>\"\n", argc > 0 ? argv[0] : "stickwell_bench_run_process");
        return 2;
    }
    StickwellTool::Logger& logger = StickwellTool::Logger::GetInstance ();
    logger.Open ();
    const int exitCode = StickwellTool::RunProcess (StickwellTool::Utf8ToWide (argv[1]));
    logger.Close ();
    return exitCode;
}
