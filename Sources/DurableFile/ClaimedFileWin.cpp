// Windows body of ClaimedFile.h: the file open without any sharing is the
// claim; it is deleted and renamed through that same handle, so no other
// process can take it between two steps.
#include "DurableFile/ClaimedFile.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Base/BaseUtils.h"
#include "Base/HandleOwnerWin.h"
#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

// The class keeps the HANDLE as an intptr_t, so its header needs no windows.h.
// INVALID_HANDLE_VALUE is -1, the same value that marks an object holding nothing.
HANDLE AsHandle (intptr_t handle)
{
    return reinterpret_cast<HANDLE> (handle);
}

// Needs a handle opened with DELETE access, which both CreateFileW calls below ask for.
bool RenameByHandle (HANDLE file, const std::wstring& newPath)
{
    // FILE_RENAME_INFO ends in the new name, without its terminating zero.
    const size_t nameBytes = newPath.size () * sizeof (wchar_t);
    // A name of 10 characters has nameBytes 20, so the buffer is the structure plus 22 bytes. The
    // zero fill leaves a terminator after the copied name, though FileNameLength does not count
    // it.
    std::vector<unsigned char> buffer (sizeof (FILE_RENAME_INFO) + nameBytes + sizeof (wchar_t), 0);
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*> (buffer.data ());
    // An existing file under newPath makes the call fail; CreateDurably and MoveTo rely on this to
    // never replace one.
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD> (nameBytes);
    std::memcpy (info->FileName, newPath.c_str (), nameBytes);
    return ::SetFileInformationByHandle (file, FileRenameInfo, info, static_cast<DWORD> (buffer.size ())) != FALSE;
}

// Only marks the file: the name goes when the handle is closed, so the caller still has to close
// it.
bool DeleteByHandle (HANDLE file)
{
    FILE_DISPOSITION_INFO info {};
    info.DeleteFile = TRUE;
    return ::SetFileInformationByHandle (file, FileDispositionInfo, &info, sizeof (info)) != FALSE;
}

}

bool ListFolder (const std::wstring& folder, std::vector<FolderEntry>* entries)
{
    if (entries == nullptr && LogError ("entries == nullptr", __FILE__, __LINE__, "StickwellTool::ListFolder"))
        return false;
    entries->clear ();
    WIN32_FIND_DATAW found {};
    const HANDLE search = ::FindFirstFileW ((folder + L"\\*").c_str (), &found);
    // No match at all still counts as a folder that was listed, with entries empty; other errors
    // return false.
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError () == ERROR_FILE_NOT_FOUND;
    do
    {
        const std::wstring name = found.cFileName;
        // In this do-while loop, continue goes on to the FindNextFileW condition, so the search
        // still advances.
        if (name == L"." || name == L"..")
            continue;
        // A link to a file carries the reparse attribute, so it is listed but not as a regular
        // file.
        const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        // FILETIME counts 100 ns steps since 1601.
        const uint64_t written =
            (static_cast<uint64_t> (found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        // Whole seconds since 1601, less the seconds from 1601 to 1970: 116444736010000000 steps
        // give 11644473601, and so 1. The cast comes before the subtraction so that times before
        // 1970 turn negative instead of wrapping.
        const int64_t modifiedSeconds = static_cast<int64_t> (written / 10000000) - 11644473600LL;
        entries->push_back ({name, (found.dwFileAttributes & notPlain) == 0, modifiedSeconds});
    } while (::FindNextFileW (search, &found));
    ::FindClose (search);
    return true;
}

// Does nothing, but lets shared code such as CreateFolderDurably call it without a platform test.
void FlushFolder (const std::wstring&)
{
}

ClaimedFile::~ClaimedFile ()
{
    Release ();
}

// Can be called repeatedly, as handle is -1 after the first time. path is left alone, so GetPath
// still gives the last name.
void ClaimedFile::Release ()
{
    if (handle != -1)
        ::CloseHandle (AsHandle (handle));
    handle = -1;
}

bool ClaimedFile::CreateDurably (const std::wstring& folder, const std::wstring& name, const std::string& bytes)
{
    // An object holds one file at a time; the earlier claim is given up even if the creation then
    // fails.
    Release ();
    const std::wstring temporary = folder + L"\\" + MakeTemporaryName ();
    const std::wstring target = folder + L"\\" + name;

    // CREATE_NEW fails if the temporary name is already taken. Read access lets Read work on the
    // finished file, and DELETE lets the rename, the cleanup and a later Remove go through this
    // handle.
    HandleOwner file (::CreateFileW (temporary.c_str (), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get () == INVALID_HANDLE_VALUE &&
        LogErrorDetail (GetLastErrorText () + L" " + temporary, "file.Get () == INVALID_HANDLE_VALUE", __FILE__,
                        __LINE__, "StickwellTool::ClaimedFile::CreateDurably"))
        return false;

    bool written = true;
    // Writes at most 1 MiB per call: 2500000 bytes go out as 1048576, 1048576 and 402848. The
    // minimum is taken in size_t, before the cast to DWORD could cut off a large remainder. Empty
    // bytes skip the loop and make an empty file.
    for (size_t done = 0; written && done < bytes.size ();)
    {
        DWORD count = 0;
        const DWORD chunk = static_cast<DWORD> (std::min<size_t> (bytes.size () - done, 1u << 20));
        // A call that succeeds but writes nothing counts as a failure, otherwise the loop might
        // never end.
        written = ::WriteFile (file.Get (), bytes.data () + done, chunk, &count, nullptr) != FALSE && count > 0;
        done += count;
    }
    // The open handle shares nothing, so the file is claimed from its
    // creation on; it gets its name through that handle.
    const bool stored = written && ::FlushFileBuffers (file.Get ()) != FALSE && RenameByHandle (file.Get (), target);
    // The chain above stops at its first failure, so a file that was not fully written and flushed
    // never gets the target name.
    if (!stored)
    {
        // Taken before the cleanup, whose own system call can overwrite the last error.
        const std::wstring detail = GetLastErrorText () + L" " + target;
        DeleteByHandle (file.Get ());
        LogErrorDetail (detail, "!stored", __FILE__, __LINE__, "StickwellTool::ClaimedFile::CreateDurably");
        return false;
    }
    // From here on the object owns the handle, and closing it in Release ends the claim.
    handle = reinterpret_cast<intptr_t> (file.Take ());
    path = target;
    return true;
}

ClaimOutcome ClaimedFile::Claim (const std::wstring& filePath)
{
    // Must come first: a handle this object still had on the same path would make the open below
    // fail with a sharing violation and be reported as Busy.
    Release ();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, not followed.
    HandleOwner file (::CreateFileW (filePath.c_str (), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.Get () == INVALID_HANDLE_VALUE)
    {
        // Saved at once, because IsDirectoryExist below may change the last error; the log entry
        // uses this saved number too.
        const DWORD error = ::GetLastError ();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return ClaimOutcome::Busy;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return ClaimOutcome::Gone;
        // A folder cannot be opened as a file at all.
        if (error == ERROR_ACCESS_DENIED && IsDirectoryExist (filePath))
            return ClaimOutcome::NotRegularFile;
        LogErrorDetail (std::to_wstring (static_cast<unsigned long> (error)) + L" " + filePath,
                        "file.Get () == INVALID_HANDLE_VALUE", __FILE__, __LINE__, "StickwellTool::ClaimedFile::Claim");
        return ClaimOutcome::Failed;
    }
    // Asked of the open handle rather than the path, so the answer is about the very file being
    // claimed. A failed query is also reported as NotRegularFile.
    BY_HANDLE_FILE_INFORMATION information {};
    const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (!::GetFileInformationByHandle (file.Get (), &information) || (information.dwFileAttributes & notPlain) != 0)
        return ClaimOutcome::NotRegularFile;
    handle = reinterpret_cast<intptr_t> (file.Take ());
    path = filePath;
    return ClaimOutcome::Claimed;
}

// Needs a claimed file; Read checks handle before it calls this.
bool ClaimedFile::GetSize (uint64_t* size) const
{
    LARGE_INTEGER fileSize {};
    if (!::GetFileSizeEx (AsHandle (handle), &fileSize) || fileSize.QuadPart < 0)
        return false;
    *size = static_cast<uint64_t> (fileSize.QuadPart);
    return true;
}

// May deliver less than size, at most 1 MiB per call; Read calls it again until it has enough or
// count is 0.
bool ClaimedFile::ReadAt (uint64_t offset, char* buffer, size_t size, size_t* count) const
{
    // The explicit offset makes the read independent of the file pointer, which stands at the end
    // after CreateDurably has written. Offset 0x100000005 is split into OffsetHigh 1 and Offset 5.
    OVERLAPPED at {};
    at.Offset = static_cast<DWORD> (offset);
    at.OffsetHigh = static_cast<DWORD> (offset >> 32);
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD> (std::min<size_t> (size, 1u << 20));
    // Reading at or past the end is not a failure: it reads nothing.
    if (!::ReadFile (AsHandle (handle), buffer, chunk, &got, &at) && ::GetLastError () != ERROR_HANDLE_EOF)
        return false;
    *count = got;
    return true;
}

// The claim ends whether or not the deletion succeeds, so another attempt needs a new Claim.
bool ClaimedFile::Remove ()
{
    if (handle == -1 && LogError ("handle == -1", __FILE__, __LINE__, "StickwellTool::ClaimedFile::Remove"))
        return false;
    // Deleted when the handle closes: until then nobody else can open it.
    const bool removed = DeleteByHandle (AsHandle (handle));
    // Logged before Release, whose CloseHandle could change the last error.
    if (!removed)
        LogErrorDetail (GetLastErrorText () + L" " + path, "!removed", __FILE__, __LINE__,
                        "StickwellTool::ClaimedFile::Remove");
    Release ();
    return removed;
}

// The handle stays open throughout, so the claim has no gap. When the rename fails, path and claim
// stay as they were.
bool ClaimedFile::MoveTo (const std::wstring& newPath)
{
    if (handle == -1 && LogError ("handle == -1", __FILE__, __LINE__, "StickwellTool::ClaimedFile::MoveTo"))
        return false;
    if (!RenameByHandle (AsHandle (handle), newPath) &&
        LogErrorDetail (GetLastErrorText () + L" " + newPath, "!RenameByHandle (AsHandle (handle), newPath)", __FILE__,
                        __LINE__, "StickwellTool::ClaimedFile::MoveTo"))
        return false;
    path = newPath;
    return true;
}

}
