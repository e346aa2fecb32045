// Writes a number of lines through the tool's logger, each like the line the
// check writes per stick, into a run's log in HOME. scripts/bench times it
// for two counts: the difference per line is what one written-through log
// line costs, the part of a stick's cost that a change to the log moves.
//
//   stickwell_bench_log_lines <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/Logger.h"

int main (int argc, char* argv[])
{
    char* end = nullptr;
    const long count = argc == 2 ? std::strtol (argv[1], &end, 10) : -1;
    if (count < 0 || end == nullptr || *end != '\0')
    {
        std::fprintf (stderr, "usage: %s <count>\n", argc > 0 ? argv[0] : "stickwell_bench_log_lines");
        return 2;
    }
    StickwellTool::Logger& logger = StickwellTool::Logger::GetInstance ();
    logger.Open ();
    for (long i = 0; i < count; ++i)
        logger.WriteLine (L"HID action for 3-" + std::to_wstring (1000000 + i % 9000000) + L": Change to HID");
    logger.Close ();
    return 0;
}
