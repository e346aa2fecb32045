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

// A record being made; distinct from RecordNamePrefix, so that no run takes
// it for a record.
std::wstring TemporaryNamePrefix (const std::wstring& lockName)
{
    return lockName + L".newchild.";
}

// A Linux boot id (36 characters) or a Windows tick count (up to 20 digits).
constexpr size_t MaxBootMarkSize = 40;

bool IsBootMark (std::string_view text)
{
    return !text.empty () && text.size () <= MaxBootMarkSize &&
           text.find_first_not_of ("0123456789abcdef-") == std::string_view::npos;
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
constexpr size_t MaxRecordBytes = 128;

}

std::string FormatChildRecord (const ProcessIdentity& identity)
{
    return std::to_string (identity.processId) + " " + std::to_string (identity.startTime) +
           (identity.boot.empty () ? "" : " " + identity.boot) + "\n";
}

bool ParseChildRecord (std::string_view text, ProcessIdentity* identity)
{
    if (identity == nullptr && LogError ("identity == nullptr", __FILE__, __LINE__, "StickwellTool::ParseChildRecord"))
        return false;
    ProcessIdentity parsed;
    if (text.empty () || !ParseNumber (&text, &parsed.processId) || text.empty () || text.front () != ' ')
        return false;
    text.remove_prefix (1);
    if (text.empty () || !ParseNumber (&text, &parsed.startTime) || text.empty () || text.back () != '\n')
        return false;
    text.remove_suffix (1);
    if (!text.empty ())
    {
        if (text.front () != ' ' || !IsBootMark (text.substr (1)))
            return false;
        parsed.boot = text.substr (1);
    }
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
    const std::wstring name = std::to_wstring (identity.processId) + L"." + std::to_wstring (identity.startTime);
    const std::wstring recordPath = folder + PathSeparator + RecordNamePrefix (lockName) + name;
    const std::wstring temporaryPath = folder + PathSeparator + TemporaryNamePrefix (lockName) + name;
    if (!CreateFolderPath (folder) &&
        LogErrorDetail (GetLastErrorText () + L" " + folder, "!CreateFolderPath (folder)", __FILE__, __LINE__,
                        "StickwellTool::ChildRecord::Make"))
        return false;
    // Written whole under the temporary name first: a run that reads the
    // record's own name finds it whole or not at all.
    if (!CreateRecordFile (temporaryPath, FormatChildRecord (identity)) &&
        LogErrorDetail (GetLastErrorText () + L" " + temporaryPath,
                        "!CreateRecordFile (temporaryPath, FormatChildRecord (identity))", __FILE__, __LINE__,
                        "StickwellTool::ChildRecord::Make"))
        return false;
    if (!MoveRecordFile (temporaryPath, recordPath))
    {
        const std::wstring error = GetLastErrorText ();
        RemoveRecordFile (temporaryPath);
        if (LogErrorDetail (error + L" " + recordPath, "!MoveRecordFile (temporaryPath, recordPath)", __FILE__,
                            __LINE__, "StickwellTool::ChildRecord::Make"))
            return false;
    }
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
    const std::wstring temporaryPrefix = TemporaryNamePrefix (lockName);
    for (const FolderEntry& entry : entries)
    {
        const std::wstring path = folder + PathSeparator + entry.name;
        // What a run killed while it made a record left: its child never
        // started (the runner holds it back until the record is made).
        if (entry.name.rfind (temporaryPrefix, 0) == 0 && entry.isRegularFile)
        {
            RemoveRecordFile (path);
            continue;
        }
        // A link or folder under such a name is none of the tool's records.
        if (entry.name.rfind (prefix, 0) != 0 || !entry.isRegularFile)
            continue;
        std::string text;
        ProcessIdentity recorded;
        if (ReadRecordFile (path, MaxRecordBytes, &text) && ParseChildRecord (text, &recorded) &&
            IsMarkOfThisBoot (recorded.boot))
        {
            RecordedProcess process (recorded);
            ProcessState state = process.Look ();
            if (state == ProcessState::Undecided)
                Logger::GetInstance ().WriteLine (L"The process of the record " + path +
                                                  L" cannot be looked at; it is taken as still running.");
            if (state != ProcessState::Ended && onWait)
                onWait (recorded.processId);
            while (state != ProcessState::Ended)
            {
                if (IsInterrupted () &&
                    LogErrorDetail (L"interrupted by " + GetInterruptName (GetInterruptKind ()) + L" " + path,
                                    "IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::WaitForRecordedChildren"))
                    return false;
                process.WaitForEnd (ChildWaitSliceMilliseconds);
                state = process.Look ();
            }
        }
        RemoveRecordFile (path);
    }
    return true;
}

}
