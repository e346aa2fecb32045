#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StickwellTool
{

// One name in a folder; a link or anything else that is not a plain file is
// told apart without being followed.
struct FolderEntry
{
    std::wstring name;
    bool isRegularFile = false;
};

// The names in folder, "." and ".." left out, in no particular order.
bool ListFolder (const std::wstring& folder, std::vector<FolderEntry>* entries);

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
    // Deletes the claimed file; the claim ends.
    bool Remove ();
    // Gives the claimed file another path in the same file system, never
    // replacing a file there; the claim stays.
    bool MoveTo (const std::wstring& path);
    void Release ();

    const std::wstring& GetPath () const
    {
        return path;
    }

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
