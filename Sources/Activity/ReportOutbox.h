#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "Activity/OutboxEntry.h"

namespace StickwellTool
{

class ClaimedFile;

// Entries of earlier runs one run takes up at most, whatever becomes of
// them (delivered, kept, refused, set aside as no entry of the tool's,
// recovered or removed as left by a run that ended while writing): a flood
// of files in the outbox costs a run no more than this. What is no plain
// file (a folder, a link) is no entry and is never taken up.
inline constexpr size_t MaxEntriesPerRun = 100;
// A temporary file of an entry's write older than this belongs to a run
// that ended while writing it.
inline constexpr int64_t StaleTemporaryFileSeconds = 24 * 60 * 60;

// How far past a run's clock an order can lie and still be the work of a
// clock of today: a thousand years (of 365.2425 days). Clocks go wrong by
// decades at most (a dead battery sets one back to 1970, 1980 or 2000; a year
// mistyped), and orders run ahead of the clocks that made them by one
// microsecond per report. An entry past this line was planted or damaged:
// it plays no part in ordering and is set aside when its turn comes, so that
// it can never leave the run's own reports without an order. The line moves
// with the clock: an entry that a run's orders were made to follow stays
// inside the next run's line, and a run never sets its own entries aside.
inline constexpr uint64_t ClockReachMicroseconds = 1000ULL * 31556952ULL * 1000000ULL;

// The largest order that a clock of today could have made, seen from a
// clock that reads clockMicroseconds.
uint64_t GetLastClockOrder (uint64_t clockMicroseconds);

// A 4xx answer but 408 and 429: the service will never take that body.
bool IsRefusedByService (long statusCode);

// Keeps every report of the change command on disk until the activity
// service has answered it with 200, and sends what earlier runs kept:
// <profile>/KESTRAVOND/KVStickwell/Outbox, refused entries in its Refused
// folder. One object per run.
class ReportOutbox
{
public:
    ReportOutbox () = default;
    // Flushes the outbox folder when entries were deleted since it was
    // last flushed: a delivered entry does not come back after the run.
    virtual ~ReportOutbox ();

    ReportOutbox (const ReportOutbox&) = delete;
    ReportOutbox& operator= (const ReportOutbox&) = delete;

    // The run's own report of one stick: written to the outbox, then, the
    // first time, the entries of earlier runs are delivered, then this one
    // is sent, unless an older report of the same stick still waits. When
    // the outbox cannot be written it is sent all the same.
    void SendReport (const std::wstring& stick, const std::wstring& body);
    // Sends the entries of earlier runs for the endpoint now in use, in
    // their order, taking up at most MaxEntriesPerRun, until one fails;
    // first the stale temporary files, so that a whole entry among them is
    // sent in its order too; once per run.
    void DeliverPending ();

private:
    enum class Delivery
    {
        Delivered,
        Refused,
        Kept
    };

    bool NextOrder (const std::wstring& folder, uint64_t clockMicroseconds, uint64_t* order);
    bool HasOlderEntryOf (const std::wstring& folder, const OutboxEntry& entry, uint64_t order) const;
    // Each temporary file a run left more than a day ago: a whole entry
    // goes under its name, anything else is removed. Returns how many were
    // taken up.
    size_t RecoverStaleTemporaryFiles (const std::wstring& folder);
    Delivery Send (const OutboxEntry& entry, long* statusCode);
    void Settle (Delivery delivery, long statusCode, ClaimedFile* file, bool fromEarlierRun);
    void FlushRemovals ();

    bool pendingDelivered = false;
    uint64_t lastOrder = 0;
    // The folder of entries deleted since its last flush; empty when none.
    std::wstring unflushedFolder;
    std::set<std::wstring> ownEntries;
};

// The outbox folder and its Refused folder. The outbox is made on demand
// only where create is true.
bool GetOutboxFolderPath (bool create, std::wstring* result);

}
