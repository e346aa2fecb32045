#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace StickwellTool
{

class ClaimedFile;

// One report as the outbox keeps it: a small text file that an
// administrator can read, with the body exactly as it is sent.
struct OutboxEntry
{
    // The endpoint it belongs to: test mode when the report was made.
    bool testmode = false;
    // The stick's text form, such as 3-1234567.
    std::wstring stick;
    // Sent as Idempotency-Key with every attempt: a random UUID, version 4,
    // lower case, without braces.
    std::wstring key;
    // When the report was made, UTC: 2026-12-13T07:45:12.123456Z, by the
    // clock of the run that made it. For the reader only: a clock can step
    // back between two runs.
    std::wstring made;
    // What orders the entries: a new entry comes after every entry already
    // kept, whatever the clock says. Absent in entries written before entries
    // carried it; those are ordered by their made time in microseconds since
    // 1970, the scale that new orders start from.
    std::optional<uint64_t> order;
    // UTF-8.
    std::string body;
};

// Entries larger than this are no entries of the tool's and are never read whole.
inline constexpr size_t MaxOutboxEntryBytes = 64 * 1024;
// Entries of earlier runs one run takes up at most, whatever becomes of
// them (delivered, kept, refused, set aside as no entry of the tool's): a
// flood of files in the outbox costs a run no more than this.
inline constexpr size_t MaxEntriesPerRun = 100;
// Orders are written with this many digits, so that the names of new
// entries list in their order.
inline constexpr size_t OutboxOrderDigits = 19;
// A temporary file of an entry's write older than this belongs to a run
// that ended while writing it.
inline constexpr int64_t StaleTemporaryFileSeconds = 24 * 60 * 60;

bool MakeIdempotencyKey (std::wstring* result);
bool IsIdempotencyKey (std::wstring_view text);

// The file's text: header lines, an empty line, the body. The Order line
// only where the entry has an order.
std::string FormatOutboxEntry (const OutboxEntry& entry);
// Strict: anything but the exact form FormatOutboxEntry writes is refused.
bool ParseOutboxEntry (std::string_view text, OutboxEntry* entry);
// <order, 19 digits>_<test|production>_<stick>_<key>.txt, or for an entry
// without an order <made, compact>_..., as entries were named before: the
// order, endpoint and stick are known without reading the file.
std::wstring GetOutboxEntryName (const OutboxEntry& entry);
// The endpoint, stick and order of a name of either form; false for any other name.
bool ParseOutboxEntryName (std::wstring_view name, bool* testmode, std::wstring* stick, uint64_t* order);
// The entry's order, or for an entry without one its made time in
// microseconds since 1970; false when that is no time.
bool GetOutboxEntryOrder (const OutboxEntry& entry, uint64_t* order);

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
    // their order, taking up at most MaxEntriesPerRun, until one fails, and
    // removes stale temporary files; once per run.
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
    void RemoveStaleTemporaryFiles (const std::wstring& folder, size_t budget);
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
