// The outbox entry's text form and name (Activity/OutboxEntry.h): a file's
// text and a file's name, as anyone with access to the outbox can plant them.
// Properties, for arbitrary bytes: reading them as an entry's text never
// fails badly, and a text that is accepted is exactly what the writer makes
// of what was read (the same bytes again), under a name that reads back as
// the same endpoint, stick and order, and whose made time and order are real
// times of years 1970 to 9999;
// reading them as a name, a name that is accepted is exactly the writer's
// name for its parts.
// For an entry built from the fuzzer's choices (with or without an order, a
// made time from any microsecond of years 1970 to 9999, any body): the
// writer's text reads back as the same entry, or is refused exactly when the
// body could not be sent as it is (empty, or not UTF-8 that survives the
// round trip; a million bytes or more) or its order is past year 9999; the
// writer's name reads back as its endpoint, stick and order, which for an
// entry without an order is its made time in microseconds, computed here on
// its own; the made time is written as computed here on its own.
#include "FuzzSupport.h"

#include <chrono>
#include <cinttypes>

#include "Activity/OutboxEntry.h"
#include "Base/TextConversion.h"

namespace
{

using StickwellTool::OutboxEntry;

// 9999-12-31T23:59:59.999999Z in microseconds since 1970.
constexpr uint64_t LastMicrosecondOf9999 = 253402300799999999ULL;

std::wstring MadeText (uint64_t microseconds)
{
    // The standard library's calendar, not the tool's own day arithmetic.
    const int64_t seconds = static_cast<int64_t> (microseconds / 1000000);
    const std::chrono::year_month_day date {std::chrono::sys_days {std::chrono::days {seconds / 86400}}};
    char text[64] = {};
    std::snprintf (text, sizeof (text), "%04d-%02u-%02uT%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRIu64 "Z",
                   static_cast<int> (date.year ()), static_cast<unsigned> (date.month ()),
                   static_cast<unsigned> (date.day ()), seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60,
                   microseconds % 1000000);
    return StickwellTool::WidenBytes (text);
}

std::wstring Digits (FuzzedDataProvider* provider, size_t minimum, size_t maximum)
{
    std::wstring digits (provider->ConsumeIntegralInRange<size_t> (minimum, maximum), L'0');
    for (wchar_t& digit : digits)
        digit = static_cast<wchar_t> (L'0' + provider->ConsumeIntegralInRange<int> (0, 9));
    return digits;
}

std::wstring Key (FuzzedDataProvider* provider)
{
    constexpr wchar_t hex[] = L"0123456789abcdef";
    std::wstring key;
    for (size_t i = 0; i < 36; ++i)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            key += L'-';
        else if (i == 14)
            key += L'4';
        else if (i == 19)
            key += L"89ab"[provider->ConsumeIntegralInRange<int> (0, 3)];
        else
            key += hex[provider->ConsumeIntegralInRange<int> (0, 15)];
    }
    return key;
}

bool SameEntry (const OutboxEntry& a, const OutboxEntry& b)
{
    return a.testmode == b.testmode && a.stick == b.stick && a.key == b.key && a.made == b.made &&
           a.order == b.order && a.body == b.body;
}

void CheckName (const OutboxEntry& entry)
{
    bool testmode = false;
    std::wstring stick;
    uint64_t order = 0;
    uint64_t expectedOrder = 0;
    FUZZ_CHECK (StickwellTool::GetOutboxEntryOrder (entry, &expectedOrder));
    FUZZ_CHECK (StickwellTool::ParseOutboxEntryName (StickwellTool::GetOutboxEntryName (entry), &testmode, &stick,
                                                     &order));
    FUZZ_CHECK (testmode == entry.testmode && stick == entry.stick && order == expectedOrder);
}

// Arbitrary bytes as an entry's text.
void ReadText (const std::string& text)
{
    OutboxEntry entry;
    if (!StickwellTool::ParseOutboxEntry (text, &entry))
        return;
    FUZZ_CHECK (StickwellTool::FormatOutboxEntry (entry) == text);
    CheckName (entry);
    // The made time accepted is a real time: the one its microseconds give.
    OutboxEntry unordered = entry;
    unordered.order.reset ();
    uint64_t made = 0;
    FUZZ_CHECK (StickwellTool::GetOutboxEntryOrder (unordered, &made) && MadeText (made) == entry.made);
    FUZZ_CHECK (!entry.order || *entry.order <= LastMicrosecondOf9999);
}

// Arbitrary bytes as a file name, as a folder listing gives it.
void ReadName (const std::string& bytes)
{
    const std::wstring name = StickwellTool::Utf8ToWide (bytes);
    bool testmode = false;
    std::wstring stick;
    uint64_t order = 0;
    if (!StickwellTool::ParseOutboxEntryName (name, &testmode, &stick, &order))
        return;
    // <front>_<endpoint>_<stick>_<key>.txt, the key 36 characters.
    FUZZ_CHECK (name.size () > 41);
    OutboxEntry entry;
    entry.testmode = testmode;
    entry.stick = stick;
    entry.key = name.substr (name.size () - 40, 36);
    const std::wstring front = name.substr (0, name.find (L'_'));
    if (front.size () == StickwellTool::OutboxOrderDigits)
    {
        entry.order = order;
    }
    else
    {
        // 20261213T074512.123456Z: the made time without its separators.
        FUZZ_CHECK (front.size () == 23);
        entry.made = front.substr (0, 4) + L"-" + front.substr (4, 2) + L"-" + front.substr (6, 2) + L"T" +
                     front.substr (9, 2) + L":" + front.substr (11, 2) + L":" + front.substr (13);
        FUZZ_CHECK (entry.made == MadeText (order));
    }
    FUZZ_CHECK (StickwellTool::GetOutboxEntryName (entry) == name);
}

// An entry built from the fuzzer's choices.
void RoundTrip (FuzzedDataProvider* provider)
{
    OutboxEntry entry;
    entry.testmode = provider->ConsumeBool ();
    entry.stick = Digits (provider, 1, 5) + L"-" + Digits (provider, 1, 10);
    entry.key = Key (provider);
    // 1970-01-01 to 9999-12-31, to the microsecond.
    const uint64_t made = provider->ConsumeIntegralInRange<uint64_t> (0, LastMicrosecondOf9999);
    entry.made = MadeText (made);
    std::wstring formatted;
    FUZZ_CHECK (StickwellTool::FormatMadeTime (made, &formatted) && formatted == entry.made);
    if (provider->ConsumeBool ())
        entry.order = provider->ConsumeIntegralInRange<uint64_t> (0, 9999999999999999999ULL);
    entry.body = provider->ConsumeRemainingBytesAsString ();

    // Body-Length has at most six digits.
    const bool sendable = !entry.body.empty () && entry.body.size () <= 999999 &&
                          StickwellTool::WideToUtf8 (StickwellTool::Utf8ToWide (entry.body)) == entry.body &&
                          (!entry.order || *entry.order <= LastMicrosecondOf9999);
    OutboxEntry parsed;
    FUZZ_CHECK (StickwellTool::ParseOutboxEntry (StickwellTool::FormatOutboxEntry (entry), &parsed) == sendable);
    if (sendable)
        FUZZ_CHECK (SameEntry (parsed, entry));
    CheckName (entry);
    if (!entry.order)
    {
        uint64_t order = 0;
        FUZZ_CHECK (StickwellTool::GetOutboxEntryOrder (entry, &order) && order == made);
    }
    else
    {
        // No made time past year 9999.
        FUZZ_CHECK (StickwellTool::FormatMadeTime (*entry.order, &formatted) ==
                    (*entry.order <= LastMicrosecondOf9999));
    }
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string bytes (reinterpret_cast<const char*> (data), size);
    ReadText (bytes);
    ReadName (bytes);
    FuzzedDataProvider provider (data, size);
    RoundTrip (&provider);
    return 0;
}
