#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "Base/RandomBytes.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;

// Every byte asked for is filled, and none beyond: over 200 fills each
// position takes more than one value (a fill one byte short leaves the last
// one as it was, while the fills would still all differ), and the guard
// after the buffer stays as it was. A position that is random keeps one
// value over 200 fills with a chance of 256^-199.
TEST (RandomBytes, EveryByteAskedForVariesAndNoneAfterIt)
{
    for (const size_t size : {size_t {1}, size_t {16}, size_t {33}, size_t {300}})
    {
        std::vector<std::set<unsigned char>> seen (size);
        std::set<std::vector<unsigned char>> fills;
        for (int fill = 0; fill < 200; ++fill)
        {
            std::vector<unsigned char> buffer (size + 1, 0);
            buffer[size] = 0xA5;
            ASSERT_TRUE (GetRandomBytes (buffer.data (), size)) << size;
            EXPECT_EQ (buffer[size], 0xA5) << size;
            for (size_t at = 0; at < size; ++at)
                seen[at].insert (buffer[at]);
            buffer.pop_back ();
            fills.insert (buffer);
        }
        for (size_t at = 0; at < size; ++at)
            EXPECT_GT (seen[at].size (), 1u) << "byte " << at << " of " << size;
        if (size >= 16)
        {
            EXPECT_EQ (fills.size (), 200u) << size;
        }
    }
}

TEST (RandomBytes, NothingToFillAndNoBuffer)
{
    CapturedLog log;
    unsigned char untouched = 0x5A;
    EXPECT_TRUE (GetRandomBytes (&untouched, 0));
    EXPECT_EQ (untouched, 0x5A);
    EXPECT_FALSE (GetRandomBytes (nullptr, 16));
    const std::vector<std::string> lines = log.Lines ();
    ASSERT_EQ (lines.size (), 1u);
    EXPECT_EQ (lines[0].rfind ("ERROR: buffer == nullptr; in file ", 0), 0u) << lines[0];
    EXPECT_NE (lines[0].find (", function: StickwellTool::GetRandomBytes"), std::string::npos) << lines[0];
}
