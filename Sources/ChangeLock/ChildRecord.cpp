// What every platform shares of the child records: their names and text, and
// the wait for the children they name.
#include "ChangeLock/ChildRecord.h"

#include <charconv>
#include <vector>

#include "Base/BaseUtils.h"
#include "DurableFile/ClaimedFile.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

std::wstring RecordNamePrefix (const std::wstring& lockName)
{
    return lockName + L".child.";
}

// One decimal number without sign or leading zero, up to the end or a blank.
bool ParseNumber (std::string_view* text, uint64_t* number)
{
    const char* end = text->data () + text->size ();
    const auto [stop, error] = std::from_chars (text->data (), end, *number);
    if (error != std::errc () || (text->front () == '0' && stop - text->data () > 1))
        return false;
    text->remove_prefix (static_cast<size_t> (stop - text->data ()));
    return true;
}

// Any record is far shorter; a larger file is none.
constexpr size_t MaxRecordBytes = 64;

}

std::string FormatChildRecord (const ProcessIdentity& identity)
{
    return std::to_string (identity.processId) + " " + std::to_string (identity.startTime) + "\n";
}

bool ParseChildRecord (std::string_view text, ProcessIdentity* identity)
{
    if (identity == nullptr && LogError ("identity == nullptr", __FILE__, __LINE__, "StickwellTool::ParseChildRecord"))
        return false;
    ProcessIdentity parsed;
    if (text.empty () || !ParseNumber (&text, &parsed.processId) || text.empty () || text.front () != ' ')
        return false;
    text.remove_prefix (1);
    if (text.empty () || !ParseNumber (&text, &parsed.startTime) || text != "\n")
        return false;
    *identity = parsed;
    return true;
}

ChildRecord::~ChildRecord ()
{
    if (!path.empty ())
        RemoveRecordFile (path);
}

bool ChildRecord::Make (const std::wstring& folder, const std::wstring& lockName, const ProcessRecord& child)
{
    ProcessIdentity identity;
    if (!GetChildIdentity (child, &identity))
        return false;
    // The start time in the name too: a name that another account could
    // plant ahead of time would have to guess it.
    const std::wstring recordPath = folder + PathSeparator + RecordNamePrefix (lockName) +
                                    std::to_wstring (identity.processId) + L"." + std::to_wstring (identity.startTime);
    if (!CreateFolderPath (folder) &&
        LogErrorDetail (GetLastErrorText () + L" " + folder, "!CreateFolderPath (folder)", __FILE__, __LINE__,
                        "StickwellTool::ChildRecord::Make"))
        return false;
    if (!CreateRecordFile (recordPath, FormatChildRecord (identity)) &&
        LogErrorDetail (GetLastErrorText () + L" " + recordPath,
                        "!CreateRecordFile (recordPath, FormatChildRecord (identity))", __FILE__, __LINE__,
                        "StickwellTool::ChildRecord::Make"))
        return false;
    path = recordPath;
    return true;
}

bool WaitForRecordedChildren (const std::wstring& folder, const std::wstring& lockName,
                              const std::function<void (uint64_t processId)>& onWait)
{
    std::vector<FolderEntry> entries;
    if (!ListFolder (folder, &entries))
        return true;
    const std::wstring prefix = RecordNamePrefix (lockName);
    for (const FolderEntry& entry : entries)
    {
        // A link or folder under such a name is none of the tool's records.
        if (entry.name.rfind (prefix, 0) != 0 || !entry.isRegularFile)
            continue;
        const std::wstring path = folder + PathSeparator + entry.name;
        std::string text;
        ProcessIdentity recorded;
        if (ReadRecordFile (path, MaxRecordBytes, &text) && ParseChildRecord (text, &recorded))
        {
            RecordedProcess process (recorded);
            if (process.IsRunning () && onWait)
                onWait (recorded.processId);
            while (process.IsRunning ())
            {
                if (IsInterrupted () &&
                    LogErrorDetail (L"interrupted by " + GetInterruptName (GetInterruptKind ()) + L" " + path,
                                    "IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::WaitForRecordedChildren"))
                    return false;
                process.WaitForEnd (ChildWaitSliceMilliseconds);
            }
        }
        RemoveRecordFile (path);
    }
    return true;
}

}
