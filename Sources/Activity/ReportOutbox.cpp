#include "Activity/ReportOutbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "Activity/ActivityEndpoints.h"
#include "Activity/HttpClient.h"
#include "Base/BaseUtils.h"
#include "Base/ClaimedFile.h"
#include "Base/Logger.h"
#include "Base/RandomBytes.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

constexpr char EntryTitle[] = "KVStickwellTool report";
constexpr wchar_t EntryNameEnding[] = L".txt";

bool IsDigits (std::wstring_view text, size_t minimum, size_t maximum)
{
    return text.size () >= minimum && text.size () <= maximum &&
           std::all_of (text.begin (), text.end (), [] (wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// The text form of a stick: mask, "-", serial, both unsigned decimal.
bool IsStickText (std::wstring_view text)
{
    const size_t dash = text.find (L'-');
    return dash != std::wstring_view::npos && IsDigits (text.substr (0, dash), 1, 5) &&
           IsDigits (text.substr (dash + 1), 1, 10);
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
        if (shape[i] == L'0' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

constexpr wchar_t MadeTimeShape[] = L"0000-00-00T00:00:00.000000Z";
// Without the separators, as names of entries without an order begin:
// 20261213T074512.123456Z.
constexpr wchar_t CompactMadeTimeShape[] = L"00000000T000000.000000Z";

std::wstring CompactMadeTime (const std::wstring& made)
{
    std::wstring compact;
    for (const wchar_t c : made)
        if (c != L'-' && c != L':')
            compact += c;
    return compact;
}

uint64_t DigitsValue (std::wstring_view digits)
{
    uint64_t value = 0;
    for (const wchar_t c : digits)
        value = value * 10 + static_cast<uint64_t> (c - L'0');
    return value;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil), for years from 1970 on.
int64_t DaysSince1970 (int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = year / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The microseconds since 1970 of a time of the made shape, its separators
// left out or not; false for a text of another shape or no time of day.
bool MadeMicroseconds (std::wstring_view made, uint64_t* microseconds)
{
    if (!HasShape (made, MadeTimeShape) && !HasShape (made, CompactMadeTimeShape))
        return false;
    std::wstring digits;
    for (const wchar_t c : made)
        if (c >= L'0' && c <= L'9')
            digits += c;
    const std::wstring_view all = digits;
    const int64_t year = static_cast<int64_t> (DigitsValue (all.substr (0, 4)));
    const int64_t month = static_cast<int64_t> (DigitsValue (all.substr (4, 2)));
    const int64_t day = static_cast<int64_t> (DigitsValue (all.substr (6, 2)));
    const int64_t hour = static_cast<int64_t> (DigitsValue (all.substr (8, 2)));
    const int64_t minute = static_cast<int64_t> (DigitsValue (all.substr (10, 2)));
    const int64_t second = static_cast<int64_t> (DigitsValue (all.substr (12, 2)));
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    constexpr int64_t monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || day < 1 ||
        day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 || second > 59)
        return false;
    const int64_t seconds = ((DaysSince1970 (year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    *microseconds = static_cast<uint64_t> (seconds) * 1000000 + DigitsValue (all.substr (14, 6));
    return true;
}

std::wstring OrderText (uint64_t order)
{
    std::wstring text = std::to_wstring (order);
    return std::wstring (OutboxOrderDigits - std::min (text.size (), OutboxOrderDigits), L'0') + text;
}

// The largest order there is room for in its digits.
constexpr uint64_t MaxOutboxOrder = 9999999999999999999ULL;

// Takes "<name>: <value>" off the front of text; false when the next line is not that.
bool TakeHeaderLine (std::string_view* text, std::string_view name, std::string_view* value)
{
    const size_t end = text->find ('\n');
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = text->substr (0, end);
    if (line.size () < name.size () + 2 || line.substr (0, name.size ()) != name ||
        line.substr (name.size (), 2) != ": ")
        return false;
    *value = line.substr (name.size () + 2);
    text->remove_prefix (end + 1);
    return true;
}

// Refused/<name> in the entry's own folder.
std::wstring GetRefusedPath (const std::wstring& entryPath)
{
    const size_t separator = entryPath.rfind (PathSeparator);
    return entryPath.substr (0, separator) + PathSeparator + L"Refused" + entryPath.substr (separator);
}

// Kept for an administrator to look at, never sent again.
void MoveToRefused (ClaimedFile* file, const std::wstring& target)
{
    if (CreateFolderDurably (target.substr (0, target.rfind (PathSeparator))))
        file->MoveTo (target);
    file->Release ();
}

std::wstring GetEndpointURL (bool testmode)
{
    return std::wstring (testmode ? ActivityTestURL : ActivityProductionURL) + L"/api/report";
}

}

bool MakeIdempotencyKey (std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::MakeIdempotencyKey"))
        return false;
    result->clear ();
    unsigned char bytes[16] = {};
    if (!GetRandomBytes (bytes, sizeof (bytes)) &&
        LogError ("!GetRandomBytes (bytes, sizeof (bytes))", __FILE__, __LINE__, "StickwellTool::MakeIdempotencyKey"))
        return false;
    // RFC 9562: version 4 in the high nibble of byte 6, variant 10 in the
    // two high bits of byte 8.
    bytes[6] = static_cast<unsigned char> ((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char> ((bytes[8] & 0x3F) | 0x80);
    constexpr wchar_t hex[] = L"0123456789abcdef";
    for (size_t i = 0; i < sizeof (bytes); ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *result += L'-';
        *result += hex[bytes[i] >> 4];
        *result += hex[bytes[i] & 0x0F];
    }
    return true;
}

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
    return text[14] == L'4' && std::wstring_view (L"89ab").find (text[19]) != std::wstring_view::npos;
}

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
    text += "\nBody-Length: " + std::to_string (entry.body.size ());
    text += "\n\n";
    text += entry.body;
    return text;
}

bool ParseOutboxEntry (std::string_view text, OutboxEntry* entry)
{
    if (entry == nullptr && LogError ("entry == nullptr", __FILE__, __LINE__, "StickwellTool::ParseOutboxEntry"))
        return false;
    *entry = OutboxEntry ();
    const std::string_view title = EntryTitle;
    if (text.substr (0, title.size () + 1) != std::string (title) + "\n")
        return false;
    text.remove_prefix (title.size () + 1);

    std::string_view endpoint, stick, key, made, order, length;
    if (!TakeHeaderLine (&text, "Endpoint", &endpoint) || !TakeHeaderLine (&text, "Stick", &stick) ||
        !TakeHeaderLine (&text, "Idempotency-Key", &key) || !TakeHeaderLine (&text, "Made", &made))
        return false;
    // Entries written before entries carried an order have no Order line.
    const bool ordered = TakeHeaderLine (&text, "Order", &order);
    if (!TakeHeaderLine (&text, "Body-Length", &length) || text.substr (0, 1) != "\n")
        return false;
    text.remove_prefix (1);
    const std::wstring wideOrder = WidenBytes (order);
    if (ordered && !IsDigits (wideOrder, OutboxOrderDigits, OutboxOrderDigits))
        return false;

    if (endpoint != "test" && endpoint != "production")
        return false;
    const std::wstring wideLength = WidenBytes (length);
    // Written without leading zeros, as a body is never empty.
    if (!IsDigits (wideLength, 1, 6) || wideLength[0] == L'0' || std::stoul (wideLength) != text.size ())
        return false;
    // The body goes out as the UTF-8 of its wide form: only a body that
    // survives that round trip is sent byte for byte as it was made.
    const std::wstring body = Utf8ToWide (text);
    if (WideToUtf8 (body) != text)
        return false;

    OutboxEntry parsed;
    parsed.testmode = endpoint == "test";
    parsed.stick = WidenBytes (stick);
    parsed.key = WidenBytes (key);
    parsed.made = WidenBytes (made);
    parsed.body = std::string (text);
    if (ordered)
        parsed.order = DigitsValue (wideOrder);
    uint64_t madeMicroseconds = 0;
    if (!IsStickText (parsed.stick) || !IsIdempotencyKey (parsed.key) || !HasShape (parsed.made, MadeTimeShape) ||
        !MadeMicroseconds (parsed.made, &madeMicroseconds))
        return false;
    *entry = parsed;
    return true;
}

std::wstring GetOutboxEntryName (const OutboxEntry& entry)
{
    return (entry.order ? OrderText (*entry.order) : CompactMadeTime (entry.made)) + L"_" +
           (entry.testmode ? L"test" : L"production") + L"_" + entry.stick + L"_" + entry.key + EntryNameEnding;
}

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
    for (size_t start = 0;;)
    {
        const size_t end = name.find (L'_', start);
        parts.push_back (name.substr (start, end == std::wstring_view::npos ? end : end - start));
        if (end == std::wstring_view::npos)
            break;
        start = end + 1;
    }
    uint64_t value = 0;
    if (parts.size () != 4 || (parts[1] != L"test" && parts[1] != L"production") || !IsStickText (parts[2]) ||
        !IsIdempotencyKey (parts[3]))
        return false;
    if (IsDigits (parts[0], OutboxOrderDigits, OutboxOrderDigits))
        value = DigitsValue (parts[0]);
    else if (!MadeMicroseconds (parts[0], &value) || !HasShape (parts[0], CompactMadeTimeShape))
        return false;
    *testmode = parts[1] == L"test";
    *stick = std::wstring (parts[2]);
    *order = value;
    return true;
}

bool GetOutboxEntryOrder (const OutboxEntry& entry, uint64_t* order)
{
    if (order == nullptr && LogError ("order == nullptr", __FILE__, __LINE__, "StickwellTool::GetOutboxEntryOrder"))
        return false;
    if (entry.order)
    {
        *order = *entry.order;
        return true;
    }
    return MadeMicroseconds (entry.made, order);
}

bool IsRefusedByService (long statusCode)
{
    return statusCode >= 400 && statusCode <= 499 && statusCode != 408 && statusCode != 429;
}

bool GetOutboxFolderPath (bool create, std::wstring* result)
{
    if (result == nullptr && LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetOutboxFolderPath"))
        return false;
    if (!GetLogFolderPath (result))
        return false;
    *result += PathSeparator;
    *result += L"Outbox";
    if (create)
        return CreateFolderDurably (*result);
    return IsDirectoryExist (*result);
}

namespace
{

int64_t ClockMicroseconds ()
{
    using namespace std::chrono;
    return duration_cast<microseconds> (system_clock::now ().time_since_epoch ()).count ();
}

std::wstring FormatMadeTime (int64_t microseconds)
{
    std::tm utc {};
    GetUTCTime (static_cast<std::time_t> (microseconds / 1000000), &utc);
    char text[64] = {};
    std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long> (microseconds % 1000000));
    return WidenBytes (text);
}

}

bool ReportOutbox::NextOrder (const std::wstring& folder, uint64_t clockMicroseconds, uint64_t* order)
{
    // After every entry in the outbox and every entry of this run, and no
    // earlier than the clock, so that orders stay close to the times the
    // entries were made while the clock behaves. Entries are made only by
    // the change command, which holds the machine-wide change lock: no other
    // run makes an entry between this listing and the new entry's creation.
    uint64_t largest = lastOrder;
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names) &&
        LogError ("!ListFolder (folder, &names)", __FILE__, __LINE__, "StickwellTool::ReportOutbox::NextOrder"))
        return false;
    for (const FolderEntry& candidate : names)
    {
        bool testmode = false;
        std::wstring stick;
        uint64_t candidateOrder = 0;
        if (ParseOutboxEntryName (candidate.name, &testmode, &stick, &candidateOrder))
            largest = std::max (largest, candidateOrder);
    }
    if (largest >= MaxOutboxOrder &&
        LogError ("largest >= MaxOutboxOrder", __FILE__, __LINE__, "StickwellTool::ReportOutbox::NextOrder"))
        return false;
    *order = std::max (clockMicroseconds, largest + 1);
    lastOrder = *order;
    return true;
}

ReportOutbox::~ReportOutbox ()
{
    FlushRemovals ();
}

// Deletions share one flush of the folder: the next entry's own (which
// flushes every change of the folder before it), or this one, which comes
// before anything else is sent. So no report goes out while an entry
// delivered before it could still come back after a power cut, and the
// service can never get an older report of a stick again after a newer one,
// while each delivered report does not cost a flush of its own.
void ReportOutbox::FlushRemovals ()
{
    if (unflushedFolder.empty ())
        return;
    FlushFolder (unflushedFolder);
    unflushedFolder.clear ();
}

ReportOutbox::Delivery ReportOutbox::Send (const OutboxEntry& entry, long* statusCode)
{
    FlushRemovals ();
    if (SendHTTPRequest (GetEndpointURL (entry.testmode), Utf8ToWide (entry.body), entry.key, statusCode))
        return Delivery::Delivered;
    return IsRefusedByService (*statusCode) ? Delivery::Refused : Delivery::Kept;
}

void ReportOutbox::Settle (Delivery delivery, long statusCode, ClaimedFile* file, bool fromEarlierRun)
{
    Logger& logger = Logger::GetInstance ();
    const std::wstring path = file->GetPath ();
    if (delivery == Delivery::Delivered)
    {
        if (file->Remove ())
            unflushedFolder = path.substr (0, path.rfind (PathSeparator));
        if (fromEarlierRun)
            logger.WriteLine (L"Report delivered from the outbox: " + path);
        return;
    }
    if (delivery == Delivery::Kept)
    {
        logger.WriteLine (L"Report kept in the outbox for later: " + path);
        file->Release ();
        return;
    }
    const std::wstring target = GetRefusedPath (path);
    LogErrorDetail (L"The activity service refused the report with HTTP " + std::to_wstring (statusCode) +
                        L"; moved to " + target,
                    "IsRefusedByService (statusCode)", __FILE__, __LINE__, "StickwellTool::ReportOutbox::Settle");
    MoveToRefused (file, target);
}

bool ReportOutbox::HasOlderEntryOf (const std::wstring& folder, const OutboxEntry& entry, uint64_t order) const
{
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names))
        return false;
    for (const FolderEntry& candidate : names)
    {
        bool testmode = false;
        std::wstring stick;
        uint64_t candidateOrder = 0;
        if (candidate.isRegularFile && ownEntries.count (candidate.name) == 0 &&
            ParseOutboxEntryName (candidate.name, &testmode, &stick, &candidateOrder) && candidateOrder < order &&
            testmode == entry.testmode && stick == entry.stick)
            return true;
    }
    return false;
}

void ReportOutbox::SendReport (const std::wstring& stick, const std::wstring& body)
{
    OutboxEntry entry;
    entry.testmode = IsTestmode ();
    entry.stick = stick;
    const int64_t clock = std::max<int64_t> (ClockMicroseconds (), 0);
    entry.made = FormatMadeTime (clock);
    entry.body = WideToUtf8 (body);

    std::wstring folder;
    uint64_t order = 0;
    ClaimedFile file;
    // The entry is on the disk, and claimed, before any request of the run
    // goes out: a run that dies later leaves it for the next.
    bool stored = MakeIdempotencyKey (&entry.key) && IsStickText (entry.stick) &&
                  GetOutboxFolderPath (true, &folder) && NextOrder (folder, static_cast<uint64_t> (clock), &order);
    if (stored)
    {
        entry.order = order;
        stored = file.CreateDurably (folder, GetOutboxEntryName (entry), FormatOutboxEntry (entry));
    }
    // The new entry's flush of the folder took earlier deletions with it.
    if (stored)
        unflushedFolder.clear ();
    if (!stored && LogErrorDetail (L"The report of " + stick + L" is sent without being kept for a resend", "!stored",
                                   __FILE__, __LINE__, "StickwellTool::ReportOutbox::SendReport"))
    {
        DeliverPending ();
        long statusCode = 0;
        Send (entry, &statusCode);
        return;
    }
    ownEntries.insert (GetOutboxEntryName (entry));

    DeliverPending ();
    // The service must never get an older report of a stick after a newer one.
    if (HasOlderEntryOf (folder, entry, order))
    {
        Logger::GetInstance ().WriteLine (L"Report kept in the outbox behind an older report of " + stick + L": " +
                                          file.GetPath ());
        return;
    }
    long statusCode = 0;
    const Delivery delivery = Send (entry, &statusCode);
    Settle (delivery, statusCode, &file, false);
}

void ReportOutbox::RemoveStaleTemporaryFiles (const std::wstring& folder, size_t budget)
{
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names))
        return;
    const int64_t now = ClockMicroseconds () / 1000000;
    for (const FolderEntry& candidate : names)
    {
        if (budget == 0)
            return;
        // A younger one may be another run's entry being written right now.
        if (!candidate.isRegularFile || !ClaimedFile::IsTemporaryName (candidate.name) ||
            now - candidate.modifiedSeconds <= StaleTemporaryFileSeconds)
            continue;
        --budget;
        const std::wstring path = folder + PathSeparator + candidate.name;
        ClaimedFile file;
        if (file.Claim (path) == ClaimOutcome::Claimed && file.Remove ())
        {
            unflushedFolder = folder;
            Logger::GetInstance ().WriteLine (L"Removed what a run left when it ended while writing a report: " +
                                              path);
        }
    }
}

void ReportOutbox::DeliverPending ()
{
    if (pendingDelivered)
        return;
    pendingDelivered = true;

    std::wstring folder;
    if (!GetOutboxFolderPath (false, &folder))
        return;
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names))
        return;
    const bool testmode = IsTestmode ();
    struct Waiting
    {
        FolderEntry candidate;
        std::wstring stick;
        uint64_t order;
    };
    std::vector<Waiting> waiting;
    for (const FolderEntry& candidate : names)
    {
        bool entryTestmode = false;
        std::wstring stick;
        uint64_t order = 0;
        // A test-mode entry never goes to production, nor the other way round.
        if (ownEntries.count (candidate.name) == 0 &&
            ParseOutboxEntryName (candidate.name, &entryTestmode, &stick, &order) && entryTestmode == testmode)
            waiting.push_back ({candidate, stick, order});
    }
    // By order; the name only decides between two of the same order.
    std::sort (waiting.begin (), waiting.end (), [] (const Waiting& a, const Waiting& b) {
        return a.order != b.order ? a.order < b.order : a.candidate.name < b.candidate.name;
    });

    // A stick whose older entry another run holds, or could not be read,
    // keeps its newer entries back too: the service never gets an older
    // report of a stick after a newer one.
    std::set<std::wstring> heldSticks;
    size_t handled = 0;
    for (const auto& [candidate, stick, order] : waiting)
    {
        if (handled == MaxEntriesPerRun)
            break;
        if (heldSticks.count (stick) != 0)
            continue;
        const std::wstring path = folder + PathSeparator + candidate.name;
        ClaimedFile file;
        const ClaimOutcome claim = candidate.isRegularFile ? file.Claim (path) : ClaimOutcome::NotRegularFile;
        if (claim == ClaimOutcome::Gone)
            continue;
        if (claim == ClaimOutcome::Busy)
        {
            heldSticks.insert (stick);
            continue;
        }
        // Taken up from here on, whatever becomes of it.
        ++handled;
        // Something that only looks like an entry (a folder, a link) is no
        // report of the stick and holds nothing back.
        if (claim == ClaimOutcome::NotRegularFile &&
            LogErrorDetail (L"Not a plain file, left alone: " + path, "claim == ClaimOutcome::NotRegularFile",
                            __FILE__, __LINE__, "StickwellTool::ReportOutbox::DeliverPending"))
            continue;
        if (claim != ClaimOutcome::Claimed)
        {
            heldSticks.insert (stick);
            continue;
        }

        std::string content;
        bool tooLarge = false;
        OutboxEntry entry;
        const bool readable = file.Read (MaxOutboxEntryBytes, &content, &tooLarge);
        if (!readable && !tooLarge)
        {
            heldSticks.insert (stick);
            continue;
        }
        if (!(readable && ParseOutboxEntry (content, &entry) && GetOutboxEntryName (entry) == candidate.name))
        {
            const std::wstring target = GetRefusedPath (path);
            LogErrorDetail ((tooLarge ? L"Larger than " + std::to_wstring (MaxOutboxEntryBytes) + L" bytes"
                                      : std::wstring (L"Not a report of this tool")) +
                                L"; moved to " + target,
                            "!(readable && ParseOutboxEntry (content, &entry) && GetOutboxEntryName (entry) == "
                            "candidate.name)",
                            __FILE__, __LINE__, "StickwellTool::ReportOutbox::DeliverPending");
            MoveToRefused (&file, target);
            continue;
        }

        long statusCode = 0;
        const Delivery delivery = Send (entry, &statusCode);
        Settle (delivery, statusCode, &file, true);
        if (delivery == Delivery::Kept)
            break;
    }
    RemoveStaleTemporaryFiles (folder, MaxEntriesPerRun - handled);
}

}
