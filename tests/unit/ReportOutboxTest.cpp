#include <gtest/gtest.h>

#include "Activity/ReportOutbox.h"

using namespace StickwellTool;

TEST (ReportOutbox, OnlyAnswersThatCanNeverSucceedRefuseTheReport)
{
    struct Case
    {
        long status;
        bool refused;
    };
    const Case cases[] = {{0, false},   {200, false}, {301, false}, {400, true},  {401, true},  {403, true},
                          {404, true},  {408, false}, {409, true},  {413, true},  {422, true},  {429, false},
                          {499, true},  {500, false}, {502, false}, {503, false}, {504, false}, {599, false}};
    for (const Case& c : cases)
        EXPECT_EQ (IsRefusedByService (c.status), c.refused) << c.status;
}
