#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Activity/OutboxEntry.h"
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
    entry.order = 1797147912123456u;
    entry.body = "{\n\t\"Key\": \"HIDConversion\",\n\t\t\"Value\" : {\n\t\t\"OS\": \"Linux\"\n\t}\n}";
    return entry;
}

const std::string SampleText = "KVStickwellTool report\n"
                               "Endpoint: test\n"
                               "Stick: 3-1234567\n"
                               "Idempotency-Key: 8e03978e-40d5-43e8-bc93-6894a57f9324\n"
                               "Made: 2026-12-13T07:45:12.123456Z\n"
                               "Order: 0001797147912123456\n"
                               "Body-Length: 61\n"
                               "\n"
                               "{\n\t\"Key\": \"HIDConversion\",\n\t\t\"Value\" : {\n\t\t\"OS\": \"Linux\"\n\t}\n}";

}

TEST (OutboxEntry, EntryIsReadableTextThatParsesBackWhole)
{
    const OutboxEntry entry = SampleEntry ();
    EXPECT_EQ (FormatOutboxEntry (entry), SampleText);

    OutboxEntry parsed;
    ASSERT_TRUE (ParseOutboxEntry (SampleText, &parsed));
    EXPECT_EQ (parsed.testmode, true);
    EXPECT_EQ (parsed.stick, entry.stick);
    EXPECT_EQ (parsed.key, entry.key);
    EXPECT_EQ (parsed.made, entry.made);
    EXPECT_EQ (parsed.order, entry.order);
    EXPECT_EQ (parsed.body, entry.body);

    // The last microsecond of year 9999 is the last order there is.
    std::string last = SampleText;
    last.replace (last.find ("0001797147912123456"), 19, "0253402300799999999");
    ASSERT_TRUE (ParseOutboxEntry (last, &parsed));
    EXPECT_EQ (parsed.order, 253402300799999999u);

    // Any body the report can carry comes back byte for byte: non-ASCII
    // text, a blank line of its own, a trailing line feed.
    OutboxEntry unusual = entry;
    unusual.testmode = false;
    unusual.body = "{\"HotFixVersion\" : \"\xC3\xBC" "ber \xF0\x9F\x94\x91\"\n\n}\n";
    ASSERT_TRUE (ParseOutboxEntry (FormatOutboxEntry (unusual), &parsed));
    EXPECT_EQ (parsed.body, unusual.body);
    EXPECT_FALSE (parsed.testmode);
}

TEST (OutboxEntry, AnythingButTheToolsOwnFormIsRefused)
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
        {"made on no day", replaced ("2026-12-13T", "2026-02-29T")},
        {"made on April 31", replaced ("2026-12-13T", "2026-04-31T")},
        {"made at no hour", replaced ("T07:45", "T24:45")},
        {"made before 1970", replaced ("2026-12-13T", "1969-12-31T")},
        {"order short", replaced ("Order: 0001797147912123456", "Order: 001797147912123456")},
        {"order long", replaced ("Order: 0001797147912123456", "Order: 00001797147912123456")},
        {"order signed", replaced ("Order: 0001797147912123456", "Order: +001797147912123456")},
        {"order before made", replaced ("Made: 2026-12-13T07:45:12.123456Z\nOrder: 0001797147912123456",
                                        "Order: 0001797147912123456\nMade: 2026-12-13T07:45:12.123456Z")},
        {"order no clock can reach", replaced ("Order: 0001797147912123456", "Order: 9999999999999999999")},
        {"order after year 9999", replaced ("Order: 0001797147912123456", "Order: 0253402300800000000")},
        {"order twice", replaced ("Order: 0001797147912123456\n",
                                  "Order: 0001797147912123456\nOrder: 0001797147912123456\n")},
        {"length not a number", replaced ("Body-Length: 61", "Body-Length: 6O")},
        {"length with a leading zero", replaced ("Body-Length: 61", "Body-Length: 061")},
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

TEST (OutboxEntry, NameCarriesOrderEndpointAndStick)
{
    OutboxEntry entry = SampleEntry ();
    entry.order = 42;
    EXPECT_EQ (GetOutboxEntryName (entry),
               L"0000000000000000042_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt");
    bool testmode = false;
    std::wstring stick;
    uint64_t order = 0;
    ASSERT_TRUE (ParseOutboxEntryName (GetOutboxEntryName (entry), &testmode, &stick, &order));
    EXPECT_TRUE (testmode);
    EXPECT_EQ (stick, L"3-1234567");
    EXPECT_EQ (order, 42u);

    // The order alone decides, not the made time: a clock that stepped back
    // between two runs makes the newer entry look older.
    OutboxEntry newer = entry;
    newer.made = L"2020-01-01T00:00:00.000000Z";
    newer.order = 43;
    newer.testmode = false;
    ASSERT_TRUE (ParseOutboxEntryName (GetOutboxEntryName (newer), &testmode, &stick, &order));
    EXPECT_FALSE (testmode);
    EXPECT_EQ (order, 43u);

    for (const std::wstring name :
         {L"0000000000000000042_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324",
          L"0000000000000000042_staging_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L"0000000000000000042_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324_x.txt",
          L"000000000000000042_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L"00000000000000000042_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L"2026-12-13T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L"20261313T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
          L".tmp-0123456789abcdef", L"Refused", L"notes.txt"})
        EXPECT_FALSE (ParseOutboxEntryName (name, &testmode, &stick, &order)) << WideToUtf8 (name);
}

// Entries kept on deployed machines by the version before orders: named
// and ordered by their made time, on the scale new orders start from.
TEST (OutboxEntry, EntriesWithoutAnOrderAreReadAndOrderedByTheirMadeTime)
{
    std::string text = SampleText;
    text.erase (text.find ("Order: "), std::string ("Order: 0001797147912123456\n").size ());
    OutboxEntry parsed;
    ASSERT_TRUE (ParseOutboxEntry (text, &parsed));
    EXPECT_FALSE (parsed.order.has_value ());
    EXPECT_EQ (FormatOutboxEntry (parsed), text);
    EXPECT_EQ (GetOutboxEntryName (parsed),
               L"20261213T074512.123456Z_test_3-1234567_8e03978e-40d5-43e8-bc93-6894a57f9324.txt");

    bool testmode = false;
    std::wstring stick;
    uint64_t order = 0;
    ASSERT_TRUE (ParseOutboxEntryName (GetOutboxEntryName (parsed), &testmode, &stick, &order));
    // 2026-12-13T07:45:12.123456Z in microseconds since 1970.
    EXPECT_EQ (order, 1797147912123456u);
    uint64_t entryOrder = 0;
    ASSERT_TRUE (GetOutboxEntryOrder (parsed, &entryOrder));
    EXPECT_EQ (entryOrder, order);

    struct Case
    {
        const wchar_t* made;
        uint64_t microseconds;
    };
    const Case cases[] = {{L"19700101T000000.000000Z", 0u},
                          {L"20000229T235959.999999Z", 951868799999999u},
                          {L"20261213T074512.123456Z", 1797147912123456u}};
    for (const Case& c : cases)
    {
        ASSERT_TRUE (ParseOutboxEntryName (std::wstring (c.made) + L"_production_3-1_8e03978e-40d5-43e8-bc93-6894a57f9324.txt",
                                           &testmode, &stick, &order))
            << WideToUtf8 (c.made);
        EXPECT_EQ (order, c.microseconds) << WideToUtf8 (c.made);
    }
}

TEST (OutboxEntry, KeysAreRandomVersion4UUIDs)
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

TEST (OutboxEntry, MadeTimeIsTheClocksMicrosecondsAsUTCUpToTheLastOneOfYear9999)
{
    struct Case
    {
        uint64_t microseconds;
        const wchar_t* made;
    };
    const Case cases[] = {{0u, L"1970-01-01T00:00:00.000000Z"},
                          {951868799999999u, L"2000-02-29T23:59:59.999999Z"},
                          {1797147912123456u, L"2026-12-13T07:45:12.123456Z"},
                          {4107542399000000u, L"2100-02-28T23:59:59.000000Z"},
                          {4107542400000000u, L"2100-03-01T00:00:00.000000Z"},
                          {13574606400000007u, L"2400-02-29T12:00:00.000007Z"},
                          {253402300799999999u, L"9999-12-31T23:59:59.999999Z"}};
    for (const Case& c : cases)
    {
        std::wstring made;
        ASSERT_TRUE (FormatMadeTime (c.microseconds, &made)) << c.microseconds;
        EXPECT_EQ (made, c.made) << c.microseconds;
    }
    // Year 10000 has no Made line.
    std::wstring made = L"x";
    EXPECT_FALSE (FormatMadeTime (253402300800000000u, &made));
    EXPECT_TRUE (made.empty ());
}
