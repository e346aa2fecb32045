#pragma once

#include <cstddef>
#include <cstdint>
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
    // When the report was made, UTC: 2026-12-13T07:45:12.123456Z.
    std::wstring made;
    // UTF-8.
    std::string body;
};

// Entries larger than this are no entries of the tool's and are never read whole.
inline constexpr size_t MaxOutboxEntryBytes = 64 * 1024;
// Entries of earlier runs sent by one run at most.
inline constexpr size_t MaxDeliveriesPerRun = 100;

bool MakeIdempotencyKey (std::wstring* result);
bool IsIdempotencyKey (std::wstring_view text);

// The file's text: header lines, an empty line, the body.
std::string FormatOutboxEntry (const OutboxEntry& entry);
// Strict: anything but the exact form FormatOutboxEntry writes is refused.
bool ParseOutboxEntry (std::string_view text, OutboxEntry* entry);
// <made, compact>_<test|production>_<stick>_<key>.txt: sorting the names
// sorts the entries oldest first, and the endpoint and stick are known
// without reading the file.
std::wstring GetOutboxEntryName (const OutboxEntry& entry);
// The endpoint and stick of a name of that form; false for any other name.
bool ParseOutboxEntryName (std::wstring_view name, bool* testmode, std::wstring* stick);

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
    virtual ~ReportOutbox () = default;

    ReportOutbox (const ReportOutbox&) = delete;
    ReportOutbox& operator= (const ReportOutbox&) = delete;

    // The run's own report of one stick: written to the outbox, then, the
    // first time, the entries of earlier runs are delivered, then this one
    // is sent, unless an older report of the same stick still waits. When
    // the outbox cannot be written it is sent all the same.
    void SendReport (const std::wstring& stick, const std::wstring& body);
    // Sends the entries of earlier runs for the endpoint now in use, oldest
    // first, at most MaxDeliveriesPerRun, until one fails; once per run.
    void DeliverPending ();

private:
    enum class Delivery
    {
        Delivered,
        Refused,
        Kept
    };

    std::wstring NextMadeTime ();
    bool HasOlderEntryOf (const std::wstring& folder, const std::wstring& ownName, const OutboxEntry& entry) const;
    Delivery Send (const OutboxEntry& entry, long* statusCode) const;
    void Settle (Delivery delivery, long statusCode, ClaimedFile* file, bool fromEarlierRun) const;

    bool pendingDelivered = false;
    int64_t lastMadeMicroseconds = 0;
    std::set<std::wstring> ownEntries;
};

// The outbox folder and its Refused folder. The outbox is made on demand
// only where create is true.
bool GetOutboxFolderPath (bool create, std::wstring* result);

}
