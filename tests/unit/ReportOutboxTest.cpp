#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Activity/ReportOutbox.h"
#include "Base/TextConversion.h"

using namespace StickwellTool;

namespace
{

OutboxEntry SampleEntry ()
{
    OutboxEntry entry;
    entry.testmode = true;
    entry.stick = L"3-1234567";
    entry.key = L"8e03978e-40d5-43e8-bc93-6894a57f9324";
    entry.made = L"2026-12-13T07:45:12.123456Z";
    entry.body = "{\n\t\"Key\": \"HIDConversion\",\n\t\t\"Value\" : {\n\t\t\"OS\": \"Linux\"\n\t}\n}";
    return entry;
}

const std::string SampleText = "KVStickwellTool report\n"
                               "Endpoint: test\n"
                               "Stick: 3-1234567\n"
                               "Idempotency-Key: 8e03978e-40d5-43e8-bc93-6894a57f9324\n"
                               "Made: 2026-12-13T07:45:12.123456Z\n"
                               "Body-Length: 61\n"
                               "\n"
                               "{\n\t\"Key\": \"HIDConversion\",\n\t\t\"Value\" : {\n\t\t\"OS\": \"Linux\"\n\t}\n}";

}

TEST (ReportOutbox, EntryIsReadableTextThatParsesBackWhole)
{
    const OutboxEntry entry = SampleEntry ();
    EXPECT_EQ (FormatOutboxEntry (entry), SampleText);

    OutboxEntry parsed;
    ASSERT_TRUE (ParseOutboxEntry (SampleText, &parsed));
    EXPECT_EQ (parsed.testmode, true);
    EXPECT_EQ (parsed.stick, entry.stick);
    EXPECT_EQ (parsed.key, entry.key);
    EXPECT_EQ (parsed.made, entry.made);
    EXPECT_EQ (parsed.body, entry.body);

    // Any body the report can carry comes back byte for byte: non-ASCII
    // text, a blank line of its own, a trailing line feed.
    OutboxEntry unusual = entry;
    unusual.testmode = false;
    unusual.body = "{\"HotFixVersion\" : \"\xC3\xBC" "ber \xF0\x9F\x94\x91\"\n\n}\n";
    ASSERT_TRUE (ParseOutboxEntry (FormatOutboxEntry (unusual), &parsed));
    EXPECT_EQ (parsed.body, unusual.body);
    EXPECT_FALSE (parsed.testmode);
}

TEST (ReportOutbox, AnythingButTheToolsOwnFormIsRefused)
{
    const auto replaced = [] (const std::string& from, const std::string& to) {
        std::string text = SampleText;
        text.replace (text.find (from), from.size (), to);
        return text;
    };
    struct Case
    {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"truncated body", SampleText.substr (0, SampleText.size () - 1)},
        {"truncated header", SampleText.substr (0, 40)},
        {"longer body", SampleText + "x"},
        {"other title", replaced ("KVStickwellTool report", "KVStickwellTool Report")},
        {"other endpoint", replaced ("Endpoint: test", "Endpoint: https://evil.example")},
        {"header with CR", replaced ("Endpoint: test\n", "Endpoint: test\r\n")},
        {"header order", replaced ("Stick: 3-1234567\nIdempotency-Key: 8e03978e-40d5-43e8-bc93-6894a57f9324",
                                   "Idempotency-Key: 8e03978e-40d5-43e8-bc93-6894a57f9324\nStick: 3-1234567")},
        {"key with a header after it", replaced ("bc93-6894a57f9324\n", "bc93-6894a57f9324\r\nX-Evil: 1\n")},
        {"upper-case key", replaced ("8e03978e-40d5", "8E03978E-40d5")},
        {"key of version 1", replaced ("-43e8-", "-13e8-")},
        {"key with braces", replaced ("8e03978e-40d5-43e8-bc93-6894a57f9324", "{8e03978e-40d5-43e8-bc93-6894a57f93}")},
        {"stick without serial", replaced ("Stick: 3-1234567", "Stick: 3-")},
        {"stick as a path", replaced ("Stick: 3-1234567", "Stick: ../../x")},
        {"made without fraction", replaced ("07:45:12.123456Z", "07:45:12Z")},
        {"length not a number", replaced ("Body-Length: 61", "Body-Length: 6O")},
        {"no empty line", replaced ("Body-Length: 61\n\n", "Body-Length: 61\n")},
        {"body not UTF-8", replaced ("\"OS\": \"Linux\"", "\"OS\": \"Lin\xFFx\"")},
        {"empty body", replaced ("Body-Length: 61", "Body-Length: 0").substr (0, SampleText.find ("\n\n") + 2)},
    };
    for (const Case& c : cases)
    {
        OutboxEntry parsed = SampleEntry ();
        EXPECT_FALSE (ParseOutboxEntry (c.text, &parsed)) << c.what;
        EXPECT_TRUE (parsed.body.empty ()) << c.what;
    }
}

TEST (ReportOutbox, NameSortsByTimeAndNamesEndpointAndStick)
{
    OutboxEntry entry = SampleEntry ();
    EXPECT_EQ (GetOutboxEntryName (entry),
               L"20261213T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt");
    bool testmode = false;
    std::wstring stick;
    ASSERT_TRUE (ParseOutboxEntryName (GetOutboxEntryName (entry), &testmode, &stick));
    EXPECT_TRUE (testmode);
    EXPECT_EQ (stick, L"3-1234567");

    OutboxEntry later = entry;
    later.made = L"2026-12-13T07:45:12.123457Z";
    later.key = L"00000000-0000-4000-8000-000000000000";
    EXPECT_LT (GetOutboxEntryName (entry), GetOutboxEntryName (later));

    for (const std::wstring name :
         {L"20261213T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324",
          L"20261213T074512.123456Z_staging_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L"20261213T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324_x.txt",
          L"2026-12-13T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L".tmp-0123456789abcdef", L"Refused", L"notes.txt"})
        EXPECT_FALSE (ParseOutboxEntryName (name, &testmode, &stick)) << WideToUtf8 (name);
}

TEST (ReportOutbox, KeysAreRandomVersion4UUIDs)
{
    std::set<std::wstring> keys;
    for (int i = 0; i < 200; ++i)
    {
        std::wstring key;
        ASSERT_TRUE (MakeIdempotencyKey (&key));
        EXPECT_TRUE (IsIdempotencyKey (key)) << WideToUtf8 (key);
        keys.insert (key);
    }
    EXPECT_EQ (keys.size (), 200u);
}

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
