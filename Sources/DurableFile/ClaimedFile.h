#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace StickwellTool
{

// One name in a folder; a link or anything else that is not a plain file is
// told apart without being followed.
struct FolderEntry
{
    std::wstring name;
    bool isRegularFile = false;
    // Last written, in seconds since 1970 (UTC).
    int64_t modifiedSeconds = 0;
};

// The names in folder, "." and ".." left out, in no particular order.
bool ListFolder (const std::wstring& folder, std::vector<FolderEntry>* entries);

// Makes folder and what is missing above it. POSIX: each folder it makes is
// flushed into its parent's entries, so that files written into it durably
// do not lose their folder to a power cut.
bool CreateFolderDurably (const std::wstring& folder);
// POSIX: flushes the folder's entries (names made, removed, moved) to the
// disk. Windows has no such call; its file system journals names itself.
void FlushFolder (const std::wstring& folder);

enum class ClaimOutcome
{
    Claimed,
    Busy,           // another process holds the file
    Gone,           // no such file (any more)
    NotRegularFile, // a folder, a link or a device
    Failed          // reported
};

// A file that this process holds against every other process that claims
// it too, from the claim until Release, the end of the object or the end of
// the process, however it ends: the system drops the claim of a process that
// died, so no file stays claimed after a crash or a power cut. POSIX: an
// flock on the open file; Windows: the file open without sharing.
class ClaimedFile
{
public:
    ClaimedFile () = default;
    virtual ~ClaimedFile ();

    ClaimedFile (const ClaimedFile&) = delete;
    ClaimedFile& operator= (const ClaimedFile&) = delete;

    // Writes bytes into a new file of folder under a temporary name, flushes
    // it to the disk, claims it and only then gives it its name, which must
    // not exist yet: the file under that name is whole or absent, also after
    // a power cut. Nothing is left behind when it fails (reported).
    bool CreateDurably (const std::wstring& folder, const std::wstring& name, const std::string& bytes);
    // Claims the plain file at path, without following a link.
    ClaimOutcome Claim (const std::wstring& path);

    // The claimed file's content when it holds at most maxBytes; false
    // (nothing read) when it is larger or cannot be read.
    bool Read (size_t maxBytes, std::string* content, bool* tooLarge);
    // Deletes the claimed file; the claim ends only after the name is gone,
    // so no run can claim the file in between and send it again. The folder
    // is not flushed here: a caller that deletes several files flushes it
    // once (FlushFolder) before anything depends on the deletions.
    bool Remove ();
    // Gives the claimed file another path in the same file system, never
    // replacing a file there, durably in both folders; the claim stays.
    bool MoveTo (const std::wstring& path);
    void Release ();

    const std::wstring& GetPath () const
    {
        return path;
    }

    // A name that CreateDurably gives a file while it writes it; such a
    // file that is left over belongs to a run that ended while writing.
    static bool IsTemporaryName (std::wstring_view name);

private:
    // A name of its own for the file while it is written: ".tmp-" and 16
    // random hexadecimal digits, which no entry name looks like.
    static std::wstring MakeTemporaryName ();
    // One body per platform, under Read.
    bool GetSize (uint64_t* size) const;
    // Up to size bytes from offset on; count 0 at the end of the file.
    bool ReadAt (uint64_t offset, char* buffer, size_t size, size_t* count) const;

    std::wstring path;
    // A descriptor on POSIX, a HANDLE on Windows; -1 when nothing is claimed.
    intptr_t handle = -1;
};

}
