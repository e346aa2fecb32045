// The entry's text form and name (OutboxEntry.h): written one way, read
// back only in exactly that way.
#include "Activity/OutboxEntry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Base/Logger.h"
#include "Base/RandomBytes.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// First line of an entry. ParseOutboxEntry compares it exactly, so a changed title would make it
// refuse entries already written.
constexpr char EntryTitle[] = "KVStickwellTool report";
constexpr wchar_t EntryNameEnding[] = L".txt";

// Accepts ASCII digits only, with both length limits inclusive; callers rely on it before they
// convert the text to a number.
bool IsDigits (std::wstring_view text, size_t minimum, size_t maximum)
{
    return text.size () >= minimum && text.size () <= maximum &&
           std::all_of (text.begin (), text.end (), [] (wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// text has the shape's length, a digit wherever the shape has '0' and the
// shape's own character everywhere else.
bool HasShape (std::wstring_view text, std::wstring_view shape)
{
    if (text.size () != shape.size ())
        return false;
    for (size_t i = 0; i < shape.size (); ++i)
    {
        const bool digit = text[i] >= L'0' && text[i] <= L'9';
        // A '0' in the shape stands for any digit, so a shape cannot demand a literal zero.
        if (shape[i] == L'0' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

constexpr wchar_t MadeTimeShape[] = L"0000-00-00T00:00:00.000000Z";
// Without the separators, as names of entries without an order begin:
// 20261213T074512.123456Z.
constexpr wchar_t CompactMadeTimeShape[] = L"00000000T000000.000000Z";

// Drops only dashes and colons; the T, the point and the Z stay, which yields CompactMadeTimeShape
// from a time of MadeTimeShape.
std::wstring CompactMadeTime (const std::wstring& made)
{
    std::wstring compact;
    for (const wchar_t c : made)
        if (c != L'-' && c != L':')
            compact += c;
    return compact;
}

// Checks nothing itself: callers first make sure that the text holds digits only and is of limited
// length. "074" goes through 0 and 7 to 74.
uint64_t DigitsValue (std::wstring_view digits)
{
    uint64_t value = 0;
    for (const wchar_t c : digits)
        value = value * 10 + static_cast<uint64_t> (c - L'0');
    return value;
}

// The microseconds since 1970 of a time of the made shape, its separators
// left out or not; false for a text of another shape or no time of day.
bool MadeMicroseconds (std::wstring_view made, uint64_t* microseconds)
{
    if (!HasShape (made, MadeTimeShape) && !HasShape (made, CompactMadeTimeShape))
        return false;
    // Both shapes leave the same 20 digits: 8 for the date, 6 for the time of day and 6 for the
    // microseconds. The fixed offsets below therefore serve either one.
    std::wstring digits;
    for (const wchar_t c : made)
        if (c >= L'0' && c <= L'9')
            digits += c;
    const std::wstring_view all = digits;
    const std::chrono::year_month_day date {
        std::chrono::year {static_cast<int> (DigitsValue (all.substr (0, 4)))},
        std::chrono::month {static_cast<unsigned> (DigitsValue (all.substr (4, 2)))},
        std::chrono::day {static_cast<unsigned> (DigitsValue (all.substr (6, 2)))}};
    const int64_t hour = static_cast<int64_t> (DigitsValue (all.substr (8, 2)));
    const int64_t minute = static_cast<int64_t> (DigitsValue (all.substr (10, 2)));
    const int64_t second = static_cast<int64_t> (DigitsValue (all.substr (12, 2)));
    // The shape alone would let 30 February or hour 25 through. Years before 1970 are refused
    // because their negative seconds would wrap in the unsigned result; a leap second written as
    // 60 is refused too.
    if (!date.ok () || date.year () < std::chrono::year {1970} || hour > 23 || minute > 59 || second > 59)
        return false;
    const std::chrono::sys_seconds at =
        std::chrono::sys_days {date} + std::chrono::hours {hour} + std::chrono::minutes {minute} +
        std::chrono::seconds {second};
    // 1970-01-02T00:00:01.000005Z gives 86401 seconds and so 86401000005 microseconds.
    const int64_t seconds = at.time_since_epoch ().count ();
    *microseconds = static_cast<uint64_t> (seconds) * 1000000 + DigitsValue (all.substr (14, 6));
    return true;
}

std::wstring OrderText (uint64_t order)
{
    std::wstring text = std::to_wstring (order);
    // Zeros fill the number up to OutboxOrderDigits, so that names sort by text as their orders do
    // by value. The min keeps the unsigned subtraction from wrapping when the number is already
    // longer.
    return std::wstring (OutboxOrderDigits - std::min (text.size (), OutboxOrderDigits), L'0') + text;
}

// Takes "<name>: <value>" off the front of text; false when the next line is not that.
bool TakeHeaderLine (std::string_view* text, std::string_view name, std::string_view* value)
{
    // text moves on only after a match. That lets ParseOutboxEntry try the optional Order line
    // and, if it is absent, read the same line as Body-Length. The value is a view into the
    // caller's text and may be empty.
    const size_t end = text->find ('\n');
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = text->substr (0, end);
    if (!line.starts_with (name) || !line.substr (name.size ()).starts_with (": "))
        return false;
    *value = line.substr (name.size () + 2);
    text->remove_prefix (end + 1);
    return true;
}

}

bool MakeIdempotencyKey (std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::MakeIdempotencyKey"))
        return false;
    result->clear ();
    // Sixteen random bytes become 32 lowercase hex digits and four dashes, the 36 characters that
    // IsIdempotencyKey expects.
    unsigned char bytes[16] = {};
    if (!GetRandomBytes (bytes, sizeof (bytes)) &&
        LogError ("!GetRandomBytes (bytes, sizeof (bytes))", __FILE__, __LINE__, "StickwellTool::MakeIdempotencyKey"))
        return false;
    // RFC 9562: version 4 in the high nibble of byte 6, variant 10 in the
    // two high bits of byte 8.
    bytes[6] = static_cast<unsigned char> ((bytes[6] & 0x0F) | 0x40);
    // A byte of 0xF3 becomes 0x33 and then 0xB3, so its first digit is one of 8, 9, a and b.
    bytes[8] = static_cast<unsigned char> ((bytes[8] & 0x3F) | 0x80);
    constexpr wchar_t hex[] = L"0123456789abcdef";
    for (size_t i = 0; i < sizeof (bytes); ++i)
    {
        // The dashes go before these bytes, which groups the digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *result += L'-';
        *result += hex[bytes[i] >> 4];
        *result += hex[bytes[i] & 0x0F];
    }
    return true;
}

// Accepts just the form MakeIdempotencyKey writes; uppercase hex digits are refused.
bool IsIdempotencyKey (std::wstring_view text)
{
    if (text.size () != 36)
        return false;
    for (size_t i = 0; i < text.size (); ++i)
    {
        const wchar_t c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != L'-')
                return false;
        }
        else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
        {
            return false;
        }
    }
    // Character 14 is the first digit of byte 6 and character 19 that of byte 8, where the version
    // and the variant were set.
    return text[14] == L'4' && std::wstring_view (L"89ab").find (text[19]) != std::wstring_view::npos;
}

// Two groups of digits around one dash, such as "3-1234567". A second dash would fall into the
// second group and fail its digit check.
bool IsStickText (std::wstring_view text)
{
    const size_t dash = text.find (L'-');
    return dash != std::wstring_view::npos && IsDigits (text.substr (0, dash), 1, 5) &&
           IsDigits (text.substr (dash + 1), 1, 10);
}

bool FormatMadeTime (uint64_t microseconds, std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::FormatMadeTime"))
        return false;
    result->clear ();
    // The result is already empty here, so a time beyond the limit leaves no old text behind.
    if (microseconds > MaxOutboxOrder)
        return false;
    const std::chrono::sys_seconds at {std::chrono::seconds {static_cast<int64_t> (microseconds / 1000000)}};
    // Splits the time into whole days for the date and a rest for the time of day: 86401000005
    // microseconds become day 1 and one second, printed as 1970-01-02T00:00:01.000005Z.
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days> (at);
    const std::chrono::year_month_day date {day};
    const std::chrono::hh_mm_ss timeOfDay {at - day};
    // By hand: std::format, which would print these parts, is missing from
    // the g++ 12 that both builds use.
    char text[64] = {};
    std::snprintf (text, sizeof (text), "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<int> (date.year ()),
                   static_cast<unsigned> (date.month ()), static_cast<unsigned> (date.day ()),
                   static_cast<long long> (timeOfDay.hours ().count ()),
                   static_cast<long long> (timeOfDay.minutes ().count ()),
                   static_cast<long long> (timeOfDay.seconds ().count ()),
                   static_cast<long long> (microseconds % 1000000));
    *result = WidenBytes (text);
    return true;
}

// Writes the header lines in the one order in which ParseOutboxEntry takes them. Nothing is
// checked here; the parser later refuses a stick, key, time or order of another form and a body
// that is empty or longer than 999999 bytes.
std::string FormatOutboxEntry (const OutboxEntry& entry)
{
    std::string text = EntryTitle;
    text += "\nEndpoint: ";
    text += entry.testmode ? "test" : "production";
    text += "\nStick: " + WideToUtf8 (entry.stick);
    text += "\nIdempotency-Key: " + WideToUtf8 (entry.key);
    text += "\nMade: " + WideToUtf8 (entry.made);
    if (entry.order)
        text += "\nOrder: " + WideToUtf8 (OrderText (*entry.order));
    // Counts the bytes of the body, not its characters; the empty line that follows ends the
    // header.
    text += "\nBody-Length: " + std::to_string (entry.body.size ());
    text += "\n\n";
    text += entry.body;
    return text;
}

// On a refusal the entry is left in its default state, never half filled. The checks run from the
// title through the header lines to the body, and everything after the empty line is body.
bool ParseOutboxEntry (std::string_view text, OutboxEntry* entry)
{
    if (entry == nullptr && LogError ("entry == nullptr", __FILE__, __LINE__, "StickwellTool::ParseOutboxEntry"))
        return false;
    *entry = OutboxEntry ();
    const std::string_view title = EntryTitle;
    if (!text.starts_with (std::string (title) + "\n"))
        return false;
    text.remove_prefix (title.size () + 1);

    // These are views into the caller's text; the fields of the entry get copies of their own.
    std::string_view endpoint, stick, key, made, order, length;
    if (!TakeHeaderLine (&text, "Endpoint", &endpoint) || !TakeHeaderLine (&text, "Stick", &stick) ||
        !TakeHeaderLine (&text, "Idempotency-Key", &key) || !TakeHeaderLine (&text, "Made", &made))
        return false;
    // Entries written before entries carried an order have no Order line.
    const bool ordered = TakeHeaderLine (&text, "Order", &order);
    if (!TakeHeaderLine (&text, "Body-Length", &length) || !text.starts_with ('\n'))
        return false;
    text.remove_prefix (1);
    // Stays empty without an Order line. With one, the width is checked before the conversion, and
    // the value must not exceed MaxOutboxOrder.
    const std::wstring wideOrder = WidenBytes (order);
    if (ordered && (!IsDigits (wideOrder, OutboxOrderDigits, OutboxOrderDigits) ||
                    DigitsValue (wideOrder) > MaxOutboxOrder))
        return false;

    if (endpoint != "test" && endpoint != "production")
        return false;
    // The six-digit limit keeps std::stoul from throwing. The length must equal the bytes left, so
    // an entry cut short or with bytes added at the end is refused: "441" needs exactly 441 bytes.
    const std::wstring wideLength = WidenBytes (length);
    // Written without leading zeros, as a body is never empty.
    if (!IsDigits (wideLength, 1, 6) || wideLength[0] == L'0' || std::stoul (wideLength) != text.size ())
        return false;
    // The body goes out as the UTF-8 of its wide form: only a body that
    // survives that round trip is sent byte for byte as it was made.
    const std::wstring body = Utf8ToWide (text);
    if (WideToUtf8 (body) != text)
        return false;

    // Filled on the side and copied to the caller only after the last checks have passed.
    OutboxEntry parsed;
    parsed.testmode = endpoint == "test";
    parsed.stick = WidenBytes (stick);
    parsed.key = WidenBytes (key);
    parsed.made = WidenBytes (made);
    parsed.body = std::string (text);
    if (ordered)
        parsed.order = DigitsValue (wideOrder);
    // Only the validity counts here, the value is dropped. The separate shape check is needed
    // because MadeMicroseconds would accept the compact form as well.
    uint64_t madeMicroseconds = 0;
    if (!IsStickText (parsed.stick) || !IsIdempotencyKey (parsed.key) || !HasShape (parsed.made, MadeTimeShape) ||
        !MadeMicroseconds (parsed.made, &madeMicroseconds))
        return false;
    *entry = parsed;
    return true;
}

// Joins four parts with underscores. No valid part contains one itself, which is what lets
// ParseOutboxEntryName split the name again.
std::wstring GetOutboxEntryName (const OutboxEntry& entry)
{
    return (entry.order ? OrderText (*entry.order) : CompactMadeTime (entry.made)) + L"_" +
           (entry.testmode ? L"test" : L"production") + L"_" + entry.stick + L"_" + entry.key + EntryNameEnding;
}

// Reads back what GetOutboxEntryName wrote, without opening the entry. The three results are
// written only when the whole name is valid.
bool ParseOutboxEntryName (std::wstring_view name, bool* testmode, std::wstring* stick, uint64_t* order)
{
    if (testmode == nullptr &&
        LogError ("testmode == nullptr", __FILE__, __LINE__, "StickwellTool::ParseOutboxEntryName"))
        return false;
    if (stick == nullptr && LogError ("stick == nullptr", __FILE__, __LINE__, "StickwellTool::ParseOutboxEntryName"))
        return false;
    if (order == nullptr && LogError ("order == nullptr", __FILE__, __LINE__, "StickwellTool::ParseOutboxEntryName"))
        return false;
    const std::wstring_view ending = EntryNameEnding;
    if (!name.ends_with (ending))
        return false;
    name.remove_suffix (ending.size ());
    std::vector<std::wstring_view> parts;
    // Empty parts are kept, so a doubled underscore raises the count and the name fails below.
    for (size_t start = 0;;)
    {
        const size_t end = name.find (L'_', start);
        parts.push_back (name.substr (start, end == std::wstring_view::npos ? end : end - start));
        if (end == std::wstring_view::npos)
            break;
        start = end + 1;
    }
    // The number of parts is tested first, as the tests after it index into them.
    uint64_t value = 0;
    if (parts.size () != 4 || (parts[1] != L"test" && parts[1] != L"production") || !IsStickText (parts[2]) ||
        !IsIdempotencyKey (parts[3]))
        return false;
    // The two beginnings cannot be confused, since a compact time contains letters. Its
    // microseconds go into the same result as an order, so entries of both kinds can be compared
    // with each other.
    if (IsDigits (parts[0], OutboxOrderDigits, OutboxOrderDigits))
        value = DigitsValue (parts[0]);
    else if (!MadeMicroseconds (parts[0], &value) || !HasShape (parts[0], CompactMadeTimeShape))
        return false;
    *testmode = parts[1] == L"test";
    *stick = std::wstring (parts[2]);
    *order = value;
    return true;
}

// Gives a valid entry the same value that ParseOutboxEntryName reads from its name: the stored
// order if there is one, else the time it was made.
bool GetOutboxEntryOrder (const OutboxEntry& entry, uint64_t* order)
{
    if (order == nullptr && LogError ("order == nullptr", __FILE__, __LINE__, "StickwellTool::GetOutboxEntryOrder"))
        return false;
    if (entry.order)
    {
        *order = *entry.order;
        return true;
    }
    // Fails, with order untouched, when the time is malformed or impossible.
    return MadeMicroseconds (entry.made, order);
}

}
