// The outbox's work with entries (ReportOutbox.h): keeping, delivering,
// bounding, setting aside and cleaning up. The entries' text form and names
// are OutboxEntry's.
#include "Activity/ReportOutbox.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "Activity/ActivityEndpoints.h"
#include "Activity/HttpClient.h"
#include "Base/BaseUtils.h"
#include "DurableFile/ClaimedFile.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// Refused/<name> in the entry's own folder.
std::wstring GetRefusedPath (const std::wstring& entryPath)
{
    const size_t separator = entryPath.rfind (PathSeparator);
    return entryPath.substr (0, separator) + PathSeparator + L"Refused" + entryPath.substr (separator);
}

// Kept for an administrator to look at, never sent again; false when it is
// still in the outbox.
bool MoveToRefused (ClaimedFile* file, const std::wstring& target)
{
    const bool moved = CreateFolderDurably (target.substr (0, target.rfind (PathSeparator))) && file->MoveTo (target);
    file->Release ();
    return moved;
}

// What a claimed file holds, read as an entry.
enum class EntryContent
{
    Unreadable,  // it may be a report: it stays
    Entry,       // a whole entry, in *entry
    TooLarge,    // larger than any entry
    NotAnEntry
};

EntryContent ReadEntryFile (ClaimedFile* file, OutboxEntry* entry)
{
    std::string content;
    bool tooLarge = false;
    if (!file->Read (MaxOutboxEntryBytes, &content, &tooLarge))
        return tooLarge ? EntryContent::TooLarge : EntryContent::Unreadable;
    return ParseOutboxEntry (content, entry) ? EntryContent::Entry : EntryContent::NotAnEntry;
}

std::wstring GetEndpointURL (bool testmode)
{
    return std::wstring (testmode ? ActivityTestURL : ActivityProductionURL) + L"/api/report";
}

// Microseconds since 1970; 0 for a clock before then.
uint64_t ClockMicroseconds ()
{
    using namespace std::chrono;
    const int64_t now = duration_cast<microseconds> (system_clock::now ().time_since_epoch ()).count ();
    return static_cast<uint64_t> (std::max<int64_t> (now, 0));
}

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

uint64_t GetLastClockOrder (uint64_t clockMicroseconds)
{
    return clockMicroseconds >= MaxOutboxOrder - ClockReachMicroseconds ? MaxOutboxOrder
                                                                         : clockMicroseconds + ClockReachMicroseconds;
}

bool ReportOutbox::NextOrder (const std::wstring& folder, uint64_t clockMicroseconds, uint64_t* order)
{
    // After every entry in the outbox and every entry of this run, and no
    // earlier than the clock, so that orders stay close to the times the
    // entries were made while the clock behaves. Entries are made only by
    // the change command, which holds the machine-wide change lock: no other
    // run makes an entry between this listing and the new entry's creation.
    // The run's own entries count through lastOrder, wherever they lie.
    uint64_t largest = lastOrder;
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names) &&
        LogError ("!ListFolder (folder, &names)", __FILE__, __LINE__, "StickwellTool::ReportOutbox::NextOrder"))
        return false;
    const uint64_t lastClockOrder = GetLastClockOrder (clockMicroseconds);
    for (const FolderEntry& candidate : names)
    {
        bool testmode = false;
        std::wstring stick;
        uint64_t candidateOrder = 0;
        // What is no plain file, and an order no clock of today could have
        // made, play no part: they are no reports (delivery sets the latter
        // aside).
        if (candidate.isRegularFile && ParseOutboxEntryName (candidate.name, &testmode, &stick, &candidateOrder) &&
            candidateOrder <= lastClockOrder)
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
    const uint64_t clock = ClockMicroseconds ();
    entry.body = WideToUtf8 (body);

    std::wstring folder;
    uint64_t order = 0;
    ClaimedFile file;
    // The entry is on the disk, and claimed, before any request of the run
    // goes out: a run that dies later leaves it for the next. A clock past
    // year 9999 gives no time that a Made line can name: not kept.
    bool stored = MakeIdempotencyKey (&entry.key) && IsStickText (entry.stick) &&
                  GetOutboxFolderPath (true, &folder) && NextOrder (folder, clock, &order) &&
                  FormatMadeTime (clock, &entry.made);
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

size_t ReportOutbox::RecoverStaleTemporaryFiles (const std::wstring& folder)
{
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names))
        return 0;
    std::map<std::wstring, bool> isRegularFile;
    for (const FolderEntry& candidate : names)
        isRegularFile[candidate.name] = candidate.isRegularFile;
    const int64_t now = static_cast<int64_t> (ClockMicroseconds () / 1000000);
    size_t taken = 0;
    for (const FolderEntry& candidate : names)
    {
        if (taken == MaxEntriesPerRun)
            break;
        // A younger one may be another run's entry being written right now.
        if (!candidate.isRegularFile || !ClaimedFile::IsTemporaryName (candidate.name) ||
            now - candidate.modifiedSeconds <= StaleTemporaryFileSeconds)
            continue;
        ++taken;
        const std::wstring path = folder + PathSeparator + candidate.name;
        ClaimedFile file;
        if (file.Claim (path) != ClaimOutcome::Claimed)
            continue;
        OutboxEntry entry;
        const EntryContent content = ReadEntryFile (&file, &entry);
        if (content == EntryContent::Unreadable)
            continue;
        // A whole entry is a report whose run ended after its flush and
        // before its rename: it goes under its name, unless that name holds
        // it already (a rename done as a link and an unlink, ended between
        // the two) or something that is no plain file.
        if (content == EntryContent::Entry)
        {
            const std::wstring name = GetOutboxEntryName (entry);
            const auto existing = isRegularFile.find (name);
            if (existing == isRegularFile.end ())
            {
                if (file.MoveTo (folder + PathSeparator + name))
                    Logger::GetInstance ().WriteLine (
                        L"Recovered a report that a run left under its temporary name: " + path + L" -> " + name);
                continue;
            }
            if (!existing->second)
                continue;
        }
        if (file.Remove ())
        {
            unflushedFolder = folder;
            Logger::GetInstance ().WriteLine (L"Removed what a run left when it ended while writing a report: " +
                                              path);
        }
    }
    return taken;
}

void ReportOutbox::DeliverPending ()
{
    if (pendingDelivered)
        return;
    pendingDelivered = true;

    std::wstring folder;
    if (!GetOutboxFolderPath (false, &folder))
        return;
    // Before the entries are listed: a recovered report may be older than
    // one of its stick that waits.
    size_t handled = RecoverStaleTemporaryFiles (folder);
    std::vector<FolderEntry> names;
    if (!ListFolder (folder, &names))
        return;
    const bool testmode = IsTestmode ();
    const uint64_t lastClockOrder = GetLastClockOrder (ClockMicroseconds ());
    struct Waiting
    {
        std::wstring name;
        std::wstring stick;
        uint64_t order;
    };
    std::vector<Waiting> waiting;
    for (const FolderEntry& candidate : names)
    {
        bool entryTestmode = false;
        std::wstring stick;
        uint64_t order = 0;
        // A test-mode entry never goes to production, nor the other way
        // round. What is no plain file (a folder, a link) is no report: it
        // is left out before the bound, so that it holds nothing back.
        if (candidate.isRegularFile && ownEntries.count (candidate.name) == 0 &&
            ParseOutboxEntryName (candidate.name, &entryTestmode, &stick, &order) && entryTestmode == testmode)
            waiting.push_back ({candidate.name, stick, order});
    }
    // By order; the name only decides between two of the same order.
    std::sort (waiting.begin (), waiting.end (), [] (const Waiting& a, const Waiting& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });

    // A stick whose older entry another run holds, or could not be read,
    // keeps its newer entries back too: the service never gets an older
    // report of a stick after a newer one.
    std::set<std::wstring> heldSticks;
    for (const auto& [name, stick, order] : waiting)
    {
        if (handled == MaxEntriesPerRun)
            break;
        if (heldSticks.count (stick) != 0)
            continue;
        const std::wstring path = folder + PathSeparator + name;
        ClaimedFile file;
        const ClaimOutcome claim = file.Claim (path);
        // Replaced by something that is no plain file since the listing: as
        // if it had never been listed.
        if (claim == ClaimOutcome::Gone || claim == ClaimOutcome::NotRegularFile)
            continue;
        if (claim == ClaimOutcome::Busy)
        {
            heldSticks.insert (stick);
            continue;
        }
        // Taken up from here on, whatever becomes of it.
        ++handled;
        if (claim != ClaimOutcome::Claimed)
        {
            heldSticks.insert (stick);
            continue;
        }

        if (order > lastClockOrder)
        {
            const std::wstring target = GetRefusedPath (path);
            LogErrorDetail (L"An order that no clock of today could have made; moved to " + target,
                            "order > lastClockOrder", __FILE__, __LINE__,
                            "StickwellTool::ReportOutbox::DeliverPending");
            MoveToRefused (&file, target);
            continue;
        }
        OutboxEntry entry;
        const EntryContent content = ReadEntryFile (&file, &entry);
        if (content == EntryContent::Unreadable)
        {
            heldSticks.insert (stick);
            continue;
        }
        if (!(content == EntryContent::Entry && GetOutboxEntryName (entry) == name))
        {
            const std::wstring target = GetRefusedPath (path);
            LogErrorDetail ((content == EntryContent::TooLarge
                                 ? L"Larger than " + std::to_wstring (MaxOutboxEntryBytes) + L" bytes"
                                 : std::wstring (L"Not a report of this tool")) +
                                L"; moved to " + target,
                            "!(content == EntryContent::Entry && GetOutboxEntryName (entry) == name)", __FILE__,
                            __LINE__, "StickwellTool::ReportOutbox::DeliverPending");
            MoveToRefused (&file, target);
            continue;
        }

        long statusCode = 0;
        const Delivery delivery = Send (entry, &statusCode);
        Settle (delivery, statusCode, &file, true);
        if (delivery == Delivery::Kept)
            break;
    }
}

}
