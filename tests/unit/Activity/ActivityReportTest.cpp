#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Activity/ActivityEndpoints.h"
#include "Activity/ActivityReport.h"
#include "ActivityServiceSupport.h"
#include "Base/BaseUtils.h"
#include "Base/TextConversion.h"
#include "CodeMeter/CodeMeterUtils.h"
#include "TestSupport.h"

using namespace StickwellTool;
using Protection2::CodeMeter::HardwareID;
using StickwellTest::ActivityService;
using StickwellTest::CapturedLog;
using StickwellTest::WriteFile;

namespace
{

using Lines = std::vector<std::string>;

// The report document line by line: tabs, then the text.
std::wstring ExpectedTemplate ()
{
    const std::pair<int, std::wstring> lines[] = {
        {0, L"{"},
        {1, L"\"Key\": \"HIDConversion\","},
        {2, L"\"Value\" : {"},
        {2, L"\"OS\": \"%%osName%%\","},
        {3, L"\"Converter\" : \"%%programName%%\","},
        {3, L"\"HotFixType\" : \"%%hotfixType%%\","},
        {3, L"\"HotFixVersion\" : \"%%hotfixVersion%%\","},
        {3, L"\"DriverVersion\" : \"%%codeMeterVersion%%\","},
        {3, L"\"KeyNumber\" : \"%%hardwareID%%\","},
        {3, L"\"OriginalVersion\" : \"%%originalFirmware%%\","},
        {3, L"\"ProgrammedVersion\" : \"%%newFirmware%%\","},
        {3, L"\"ConversionSuccess\" : %%hidActionSuccess%%,"},
        {3, L"\"FWUpdate\" : %%firmwareActionSuccess%%"},
        {1, L"}"},
        {0, L"}"},
    };
    std::wstring text;
    for (const auto& [tabs, line] : lines)
    {
        if (!text.empty ())
            text += L"\n";
        text += std::wstring (static_cast<size_t> (tabs), L'\t') + line;
    }
    return text;
}

// The template with each placeholder replaced by the given text.
std::wstring Fill (std::wstring text, const std::vector<std::pair<std::wstring, std::wstring>>& values)
{
    for (const auto& [name, value] : values)
    {
        const std::wstring placeholder = L"%%" + name + L"%%";
        const size_t position = text.find (placeholder);
        if (position == std::wstring::npos)
            return L"placeholder missing: " + placeholder;
        text.replace (position, placeholder.size (), value);
    }
    return text;
}

void WriteTestModeMarker (const CapturedLog& log)
{
    WriteFile (log.Home () / "KVStickwellTool.txt", "");
}

}

TEST (ActivityReport, TemplateIsThe441CharacterDocument)
{
    const std::wstring& text = GetHIDConversionTemplate ();
    EXPECT_EQ (text.size (), 441u);
    EXPECT_EQ (text, ExpectedTemplate ());
}

TEST (ActivityReport, HotfixTypeAndVersion)
{
    struct Case
    {
        std::wstring hotfix;
        std::wstring type;
        std::wstring version;
    };
    const Case cases[] = {
        {L"", L"", L""},
        {L"MURAVANT27", L"MV", L"MURAVANT 27"},
        {L"muravant27", L"", L"muravant 27"},
        {L"2700", L"", L"2700"},
        {L"HF3a", L"", L"HF3a"},
        {L"HF 3", L"", L"HF 3"},
        {L"HF", L"", L"HF"},
        {L"a1", L"", L"a 1"},
        {L"xMURAVANTx", L"MV", L"xMURAVANTx"},
        {L"MURAVANT 27", L"MV", L"MURAVANT 27"},
        {L"MuraVant27", L"", L"MuraVant 27"},
        {L"HF27\n", L"", L"HF27\n"},
        {L"\u00C4B12", L"", L"\u00C4B12"}, // letters are ASCII only
        {L"AB\u0663", L"", L"AB\u0663"},   // digits too
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ (GetHotfixType (c.hotfix), c.type) << WideToUtf8 (c.hotfix);
        EXPECT_EQ (GetHotfixVersion (c.hotfix), c.version) << WideToUtf8 (c.hotfix);
    }

    // The same verdict as the expression the format was defined with.
    // \d written as [0-9], as ECMAScript defines it: std::wregex asks the C
    // runtime, which on Windows counts other scripts' digits as digits too.
    const std::wregex expression (L"^([a-zA-Z]+)([0-9]+)$");
    for (const Case& c : cases)
    {
        const std::wstring expected =
            std::regex_match (c.hotfix, expression) ? std::regex_replace (c.hotfix, expression, L"$1 $2") : c.hotfix;
        EXPECT_EQ (GetHotfixVersion (c.hotfix), expected) << WideToUtf8 (c.hotfix);
    }

    // A command-line value of any length is matched without running out of stack.
    const std::wstring longHotfix = std::wstring (300000, L'K') + L"42";
    EXPECT_EQ (GetHotfixVersion (longHotfix), std::wstring (300000, L'K') + L" 42");
}

TEST (ActivityReport, SuccessValuesByActionAndStatus)
{
    struct Case
    {
        HIDAction action;
        int32_t status;
        const wchar_t* hid;
        const wchar_t* firmware;
    };
    const Case cases[] = {
        {HIDAction::ChangeToHID, 0, L"true", L"false"},
        {HIDAction::ChangeToHID, 1, L"false", L"false"},
        {HIDAction::FirmwareUpdateAndChangeToHID, 0, L"true", L"true"},
        {HIDAction::FirmwareUpdateAndChangeToHID, 1, L"false", L"false"},
        {HIDAction::FirmwareUpdateAndChangeToHID, 2, L"false", L"false"},
        {HIDAction::None, 0, L"false", L"false"},
        {HIDAction::NotSupported, 0, L"false", L"false"},
        {HIDAction::Error, 0, L"false", L"false"},
        {HIDAction::Error, 1, L"false", L"false"},
        {static_cast<HIDAction> (7), 0, L"false", L"false"},
        {HIDAction::ChangeToHID, -1, L"false", L"false"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ (GetHIDActionSuccess (c.action, c.status), c.hid)
            << static_cast<int> (c.action) << "/" << c.status;
        EXPECT_EQ (GetFirmwareActionSuccess (c.action, c.status), c.firmware)
            << static_cast<int> (c.action) << "/" << c.status;
    }
}

TEST (ActivityReport, BodyWithoutSpecialCharactersIsTheDocumentAsIs)
{
    const std::wstring driver = GetCodeMeterVersion ();
    std::wstring body;
    ASSERT_TRUE (GetHIDConversionReport (HardwareID (3, 1234567), FirmwareVersion {1, 10}, FirmwareVersion {2, 2},
                                         HIDAction::FirmwareUpdateAndChangeToHID, 0, L"MURAVANT27", &body));
    EXPECT_EQ (body, L"{\n"
                     L"\t\"Key\": \"HIDConversion\",\n"
                     L"\t\t\"Value\" : {\n"
                     L"\t\t\"OS\": \"" +
                         GetOSName () +
                         L"\",\n"
                         L"\t\t\t\"Converter\" : \"KVStickwellTool\",\n"
                         L"\t\t\t\"HotFixType\" : \"MV\",\n"
                         L"\t\t\t\"HotFixVersion\" : \"MURAVANT 27\",\n"
                         L"\t\t\t\"DriverVersion\" : \"" +
                         driver +
                         L"\",\n"
                         L"\t\t\t\"KeyNumber\" : \"3-1234567\",\n"
                         L"\t\t\t\"OriginalVersion\" : \"1.10\",\n"
                         L"\t\t\t\"ProgrammedVersion\" : \"2.02\",\n"
                         L"\t\t\t\"ConversionSuccess\" : true,\n"
                         L"\t\t\t\"FWUpdate\" : true\n"
                         L"\t}\n"
                         L"}");
}

TEST (ActivityReport, BodyCarriesEveryValue)
{
    struct Case
    {
        HardwareID hardwareID;
        FirmwareVersion original;
        FirmwareVersion programmed;
        HIDAction action;
        int32_t status;
        std::wstring hotfix;
        // key, hotfix type, hotfix version, original, programmed, conversion, update
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {HardwareID (3, 1234567), {2, 2}, {0, 0}, HIDAction::ChangeToHID, 0, L"",
         {L"3-1234567", L"", L"", L"2.02", L"0.00", L"true", L"false"}},
        {HardwareID (65535, 4294967295u), {1, 5}, {0, 0}, HIDAction::FirmwareUpdateAndChangeToHID, 2, L"HF3a",
         {L"65535-4294967295", L"", L"HF3a", L"1.05", L"0.00", L"false", L"false"}},
        {HardwareID (2, 7), {1, 5}, {2, 2}, HIDAction::FirmwareUpdateAndChangeToHID, 1, L"muravant27",
         {L"2-7", L"", L"muravant 27", L"1.05", L"2.02", L"false", L"false"}},
        {HardwareID (3, 99), {0, 0}, {0, 0}, HIDAction::Error, 0, L"xMURAVANT",
         {L"3-99", L"MV", L"xMURAVANT", L"0.00", L"0.00", L"false", L"false"}},
        // An earlier variable's placeholder in the hotfix is sent as it is.
        {HardwareID (3, 5), {2, 2}, {0, 0}, HIDAction::ChangeToHID, 0, L"%%osName%%",
         {L"3-5", L"", L"%%osName%%", L"2.02", L"0.00", L"true", L"false"}},
    };
    const std::wstring driver = GetCodeMeterVersion ();
    for (const Case& c : cases)
    {
        std::wstring body = L"stale";
        ASSERT_TRUE (GetHIDConversionReport (c.hardwareID, c.original, c.programmed, c.action, c.status, c.hotfix,
                                             &body));
        const auto& e = c.expected;
        EXPECT_EQ (body, Fill (ExpectedTemplate (), {{L"osName", GetOSName ()},
                                                     {L"programName", L"KVStickwellTool"},
                                                     {L"hotfixType", e[1]},
                                                     {L"hotfixVersion", e[2]},
                                                     {L"codeMeterVersion", driver},
                                                     {L"hardwareID", e[0]},
                                                     {L"originalFirmware", e[3]},
                                                     {L"newFirmware", e[4]},
                                                     {L"hidActionSuccess", e[5]},
                                                     {L"firmwareActionSuccess", e[6]}}))
            << WideToUtf8 (e[0]);
    }
}

TEST (ActivityReport, StringValuesAreEscapedForJson)
{
    std::wstring body;
    ASSERT_TRUE (GetHIDConversionReport (HardwareID (3, 1), FirmwareVersion {2, 2}, FirmwareVersion {0, 0},
                                         HIDAction::ChangeToHID, 0, L"HF \"7\"\\x\t\u00FCber", &body));
    EXPECT_NE (body.find (L"\n\t\t\t\"HotFixVersion\" : \"HF \\\"7\\\"\\\\x\\t\u00FCber\",\n"), std::wstring::npos)
        << WideToUtf8 (body);
    // The booleans stay bare.
    EXPECT_NE (body.find (L"\"ConversionSuccess\" : true,\n"), std::wstring::npos);
}

TEST (ActivityReport, PlaceholderOfALaterVariableStopsTheReport)
{
    for (const std::wstring hotfix : {L"%%hotfixVersion%%", L"%%hardwareID%%", L"x%%firmwareActionSuccess%%"})
    {
        CapturedLog log;
        WriteTestModeMarker (log);
        std::wstring body = L"stale";
        EXPECT_FALSE (GetHIDConversionReport (HardwareID (3, 1), FirmwareVersion {2, 2}, FirmwareVersion {0, 0},
                                              HIDAction::ChangeToHID, 0, hotfix, &body));
        EXPECT_EQ (body, L"");
        ReportOutbox outbox;
        ReportHIDConversion (HardwareID (3, 1), FirmwareVersion {2, 2}, FirmwareVersion {0, 0},
                             HIDAction::ChangeToHID, 0, hotfix, &outbox);
        const Lines lines = log.Lines ();
        ASSERT_FALSE (lines.empty ());
        EXPECT_EQ (lines[0].rfind ("ERROR: work.find (variable) != std::wstring::npos; in file ", 0), 0u) << lines[0];
        EXPECT_NE (lines[0].find (", function: StickwellTool::StringTemplate::GetResult"), std::string::npos);
        EXPECT_EQ (lines[1], "\t{");
        for (const std::string& line : lines)
            EXPECT_NE (line.rfind ("HTTP request", 0), 0u) << "no request may be sent: " << line;
    }
}

TEST (ActivityReport, NullResultIsReported)
{
    CapturedLog log;
    EXPECT_FALSE (GetHIDConversionReport (HardwareID (3, 1), FirmwareVersion {}, FirmwareVersion {},
                                          HIDAction::ChangeToHID, 0, L"", nullptr));
    const Lines lines = log.Lines ();
    ASSERT_EQ (lines.size (), 1u);
    EXPECT_EQ (lines[0].rfind ("ERROR: result == nullptr; in file ", 0), 0u) << lines[0];
    EXPECT_NE (lines[0].find (", function: StickwellTool::GetHIDConversionReport"), std::string::npos);
}

TEST (ActivityReport, EndpointFollowsTheTestModeMarker)
{
    const std::string marker[] = {"", "KVStickwellTool.txt", "KVStickwellTool"};
    for (const std::string& name : marker)
    {
        CapturedLog log;
        if (!name.empty ())
            WriteFile (log.Home () / name, "");
        EXPECT_EQ (GetActivityAPIURL (), name.empty () ? ActivityProductionURL : ActivityTestURL) << name;
    }
    const std::wstring production = ActivityProductionURL;
    const std::wstring test = ActivityTestURL;
    EXPECT_NE (production, test);
    EXPECT_EQ (production.rfind (L"https://", 0), 0u);
    EXPECT_NE (production.back (), L'/');
    EXPECT_NE (test.back (), L'/');
}

// ---------------------------------------------------------------------------
// Through the compiled-in test endpoint to the local activity service

class ActivityReportService : public ::testing::Test
{
protected:
    void SetUp () override
    {
        if (const auto reason = StickwellTest::GetActivityEndpointSkipReason ())
            GTEST_SKIP () << *reason;
        ASSERT_TRUE (service.Start ());
    }

    ActivityService service;
};

TEST_F (ActivityReportService, HealthCheckIsAGetOfHealthCheck)
{
    struct Case
    {
        std::string control;
        bool expected;
        std::string lastLine;
    };
    const Case cases[] = {
        {"{}", true, "HTTP request ok."},
        {R"({"status": 503})", false, "HTTP status code wrong: 503"},
        {R"({"status": 204})", false, "HTTP status code wrong: 204"},
    };
    for (const Case& c : cases)
    {
        service.SetControl (c.control);
        CapturedLog log;
        WriteTestModeMarker (log);
        EXPECT_EQ (CheckInternetConnection (), c.expected) << c.control;
        const Lines lines = log.Lines ();
        ASSERT_FALSE (lines.empty ());
        EXPECT_EQ (lines[0], "HTTP request: https://localhost:48443/api/HealthCheck");
        EXPECT_EQ (lines.back (), c.lastLine);
    }
    const auto records = service.Records ();
    ASSERT_EQ (records.size (), 3u);
    for (const auto& record : records)
    {
        EXPECT_EQ (record.method, "GET");
        EXPECT_EQ (record.path, "/api/HealthCheck");
        EXPECT_EQ (record.body, "");
    }
}

TEST_F (ActivityReportService, ReportIsPostedAsValidJsonThatCarriesTheHotfixBack)
{
    struct Case
    {
        std::wstring hotfix;
        std::string hotfixAsParsed; // as Python's json.dumps writes the parsed value
    };
    const Case cases[] = {
        {L"MURAVANT27", "\"MURAVANT 27\""},
        {L"HF \"7\"\\x\t\u00FCber", "\"HF \\\"7\\\"\\\\x\\t\\u00fcber\""},
        {L"", "\"\""},
    };
    for (const Case& c : cases)
    {
        service.SetControl (R"({"status": 500})"); // the outcome changes nothing for the caller
        CapturedLog log;
        WriteTestModeMarker (log);
        std::wstring body;
        ASSERT_TRUE (GetHIDConversionReport (HardwareID (3, 1234567), FirmwareVersion {1, 10}, FirmwareVersion {2, 2},
                                             HIDAction::FirmwareUpdateAndChangeToHID, 0, c.hotfix, &body));
        const size_t before = service.Records ().size ();
        ReportOutbox outbox;
        ReportHIDConversion (HardwareID (3, 1234567), FirmwareVersion {1, 10}, FirmwareVersion {2, 2},
                             HIDAction::FirmwareUpdateAndChangeToHID, 0, c.hotfix, &outbox);
        const Lines lines = log.Lines ();
        ASSERT_GE (lines.size (), 3u);
        EXPECT_EQ (lines[0], "HTTP request: https://localhost:48443/api/report");
        EXPECT_EQ (lines[1], "Post data:");
        EXPECT_EQ (lines[lines.size () - 2], "HTTP status code wrong: 500");
        EXPECT_EQ (lines.back ().rfind ("Report kept in the outbox for later: ", 0), 0u) << lines.back ();

        const auto records = service.Records ();
        ASSERT_EQ (records.size (), before + 1);
        const auto& record = records.back ();
        EXPECT_EQ (record.method, "POST");
        EXPECT_EQ (record.path, "/api/report");
        EXPECT_EQ (record.body, WideToUtf8 (body));
        EXPECT_NE (record.line.find ("\"jsonValid\": true"), std::string::npos) << record.line;
        EXPECT_NE (record.line.find ("\"HotFixVersion\": " + c.hotfixAsParsed + ","), std::string::npos)
            << record.line;
        EXPECT_NE (record.line.find ("\"ConversionSuccess\": true, \"FWUpdate\": true}"), std::string::npos)
            << record.line;
    }
}
