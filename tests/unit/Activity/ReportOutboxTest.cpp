#include <gtest/gtest.h>

#include "Activity/ReportOutbox.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::WithoutLineNumbers;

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

TEST (ReportOutbox, FolderPathNeedsAPlaceForTheResult)
{
    CapturedLog log;
    EXPECT_FALSE (GetOutboxFolderPath (false, nullptr));
    EXPECT_FALSE (GetOutboxFolderPath (true, nullptr));
    const std::string line =
        "ERROR: result == nullptr; in file ReportOutbox.cpp:N, function: StickwellTool::GetOutboxFolderPath";
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()), (std::vector<std::string> {line, line}));
}
