#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace StickwellTool
{

// One report as the outbox keeps it: a small text file that an
// administrator can read, with the body exactly as it is sent, under a name
// that tells its order, endpoint and stick without reading the file.
// What the writer makes reads back as exactly that; nothing else is read at
// all, so a file that anyone planted or a crash cut short is never taken for
// a report. The outbox's work with entries is ReportOutbox's.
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
// Orders are written with this many digits, so that the names of new
// entries list in their order.
inline constexpr size_t OutboxOrderDigits = 19;
// The last order an entry can have: the last microsecond of year 9999, the
// last time a Made line can name. No clock made a larger one (it was planted
// or damaged), and an entry at this one leaves no order for a report after it.
inline constexpr uint64_t MaxOutboxOrder = 253402300799999999ULL;

bool MakeIdempotencyKey (std::wstring* result);
bool IsIdempotencyKey (std::wstring_view text);
// The text form of a stick: mask, "-", serial, both unsigned decimal.
bool IsStickText (std::wstring_view text);
// A made time of microseconds since 1970, as the Made line carries it; false
// past year 9999, which no Made line can name.
bool FormatMadeTime (uint64_t microseconds, std::wstring* result);

// The file's text: header lines, an empty line, the body. The Order line
// only where the entry has an order.
std::string FormatOutboxEntry (const OutboxEntry& entry);
// Strict: anything but the exact form FormatOutboxEntry writes is refused,
// and so is an order past MaxOutboxOrder.
bool ParseOutboxEntry (std::string_view text, OutboxEntry* entry);
// <order, 19 digits>_<test|production>_<stick>_<key>.txt, or for an entry
// without an order <made, compact>_..., as entries were named before.
std::wstring GetOutboxEntryName (const OutboxEntry& entry);
// The endpoint, stick and order of a name of either form; false for any
// other name. The order is given as the name has it, also past
// MaxOutboxOrder, so that such a name can be found and set aside.
bool ParseOutboxEntryName (std::wstring_view name, bool* testmode, std::wstring* stick, uint64_t* order);
// The entry's order, or for an entry without one its made time in
// microseconds since 1970; false when that is no time.
bool GetOutboxEntryOrder (const OutboxEntry& entry, uint64_t* order);

}
