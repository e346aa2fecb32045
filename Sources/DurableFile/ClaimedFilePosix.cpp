// POSIX body of ClaimedFile.h: an flock on the open file is the claim.
#include "DurableFile/ClaimedFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/BaseUtils.h"
#include "Base/DescriptorOwnerPosix.h"
#include "Base/Logger.h"
#include "Base/TextConversion.h"

namespace StickwellTool
{

namespace
{

// rename that fails when the target exists. Where the file system cannot do
// that in one step, a hard link and the removal of the old name.
bool RenameWithoutReplacing (const std::string& from, const std::string& to)
{
    if (::renameat2 (AT_FDCWD, from.c_str (), AT_FDCWD, to.c_str (), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link (from.c_str (), to.c_str ()) != 0)
        return false;
    ::unlink (from.c_str ());
    return true;
}

// The folder's own entries hold the names: flushed so that a power cut
// cannot lose the name of a file already on the disk, nor bring back one
// that was removed.
void FlushNativeFolder (const std::string& folder)
{
    const DescriptorOwner folderEntries (::open (folder.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderEntries.Get () < 0)
        return;
    ::fsync (folderEntries.Get ());
}

}

bool ListFolder (const std::wstring& folder, std::vector<FolderEntry>* entries)
{
    if (entries == nullptr && LogError ("entries == nullptr", __FILE__, __LINE__, "StickwellTool::ListFolder"))
        return false;
    entries->clear ();
    DIR* directory = ::opendir (NativeFromWide (folder).c_str ());
    if (directory == nullptr)
        return false;
    while (const dirent* entry = ::readdir (directory))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        const bool regular =
            ::fstatat (::dirfd (directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (status.st_mode);
        entries->push_back ({Utf8ToWide (name), regular, static_cast<int64_t> (status.st_mtime)});
    }
    ::closedir (directory);
    return true;
}

void FlushFolder (const std::wstring& folder)
{
    FlushNativeFolder (NativeFromWide (folder));
}

ClaimedFile::~ClaimedFile ()
{
    Release ();
}

void ClaimedFile::Release ()
{
    if (handle != -1)
        ::close (static_cast<int> (handle));
    handle = -1;
}

bool ClaimedFile::CreateDurably (const std::wstring& folder, const std::wstring& name, const std::string& bytes)
{
    Release ();
    const std::string nativeFolder = NativeFromWide (folder);
    const std::string temporary = nativeFolder + "/" + NativeFromWide (MakeTemporaryName ());
    const std::string target = nativeFolder + "/" + NativeFromWide (name);

    DescriptorOwner file (::open (temporary.c_str (), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get () < 0 && LogErrorDetail (GetLastErrorText () + L" " + Utf8ToWide (temporary), "file.Get () < 0",
                                           __FILE__, __LINE__, "StickwellTool::ClaimedFile::CreateDurably"))
        return false;

    bool written = true;
    for (size_t done = 0; written && done < bytes.size ();)
    {
        const ssize_t count = ::write (file.Get (), bytes.data () + done, bytes.size () - done);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        if (written)
            done += static_cast<size_t> (count);
    }
    // Claimed before it has its name, so no other run can take it first.
    const bool stored = written && ::fsync (file.Get ()) == 0 && ::flock (file.Get (), LOCK_EX | LOCK_NB) == 0 &&
                        RenameWithoutReplacing (temporary, target);
    if (!stored)
    {
        const std::wstring detail = GetLastErrorText () + L" " + Utf8ToWide (target);
        ::unlink (temporary.c_str ());
        LogErrorDetail (detail, "!stored", __FILE__, __LINE__, "StickwellTool::ClaimedFile::CreateDurably");
        return false;
    }
    FlushNativeFolder (nativeFolder);
    handle = file.Take ();
    path = Utf8ToWide (target);
    return true;
}

ClaimOutcome ClaimedFile::Claim (const std::wstring& filePath)
{
    Release ();
    const std::string nativePath = NativeFromWide (filePath);
    // O_NONBLOCK: a FIFO planted under the name must not hold the run up.
    DescriptorOwner file (::open (nativePath.c_str (), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get () < 0)
    {
        if (errno == ENOENT)
            return ClaimOutcome::Gone;
        if (errno == ELOOP || errno == ENXIO)
            return ClaimOutcome::NotRegularFile;
        LogErrorDetail (GetLastErrorText () + L" " + filePath, "file.Get () < 0", __FILE__, __LINE__,
                        "StickwellTool::ClaimedFile::Claim");
        return ClaimOutcome::Failed;
    }
    struct stat opened {};
    if (::fstat (file.Get (), &opened) != 0 || !S_ISREG (opened.st_mode))
        return ClaimOutcome::NotRegularFile;
    if (::flock (file.Get (), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
            return ClaimOutcome::Busy;
        LogErrorDetail (GetLastErrorText () + L" " + filePath, "::flock (file.Get (), LOCK_EX | LOCK_NB) != 0",
                        __FILE__, __LINE__, "StickwellTool::ClaimedFile::Claim");
        return ClaimOutcome::Failed;
    }
    // The holder before may have deleted or moved the file while this run
    // waited to open it: the claim counts only for the file still named so.
    struct stat named {};
    if (::lstat (nativePath.c_str (), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return ClaimOutcome::Gone;
    handle = file.Take ();
    path = filePath;
    return ClaimOutcome::Claimed;
}

bool ClaimedFile::GetSize (uint64_t* size) const
{
    struct stat status {};
    if (::fstat (static_cast<int> (handle), &status) != 0 || status.st_size < 0)
        return false;
    *size = static_cast<uint64_t> (status.st_size);
    return true;
}

bool ClaimedFile::ReadAt (uint64_t offset, char* buffer, size_t size, size_t* count) const
{
    for (;;)
    {
        const ssize_t got = ::pread (static_cast<int> (handle), buffer, size, static_cast<off_t> (offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        *count = static_cast<size_t> (got);
        return true;
    }
}

bool ClaimedFile::Remove ()
{
    if (handle == -1 && LogError ("handle == -1", __FILE__, __LINE__, "StickwellTool::ClaimedFile::Remove"))
        return false;
    // Removed while still claimed: a run that opened the file meanwhile
    // finds it gone once it gets the claim.
    const bool removed = ::unlink (NativeFromWide (path).c_str ()) == 0;
    if (!removed)
        LogErrorDetail (GetLastErrorText () + L" " + path, "!removed", __FILE__, __LINE__,
                        "StickwellTool::ClaimedFile::Remove");
    Release ();
    return removed;
}

bool ClaimedFile::MoveTo (const std::wstring& newPath)
{
    if (handle == -1 && LogError ("handle == -1", __FILE__, __LINE__, "StickwellTool::ClaimedFile::MoveTo"))
        return false;
    if (!RenameWithoutReplacing (NativeFromWide (path), NativeFromWide (newPath)) &&
        LogErrorDetail (GetLastErrorText () + L" " + newPath,
                        "!RenameWithoutReplacing (NativeFromWide (path), NativeFromWide (newPath))", __FILE__, __LINE__,
                        "StickwellTool::ClaimedFile::MoveTo"))
        return false;
    // The new name first: a power cut between the two flushes leaves the
    // file under both names rather than under none.
    FlushFolder (newPath.substr (0, newPath.rfind (PathSeparator)));
    FlushFolder (path.substr (0, path.rfind (PathSeparator)));
    path = newPath;
    return true;
}

}
