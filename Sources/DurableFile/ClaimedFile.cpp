// What ClaimedFile does the same way on every platform (ClaimedFile.h);
// the platform bodies are in ClaimedFilePosix.cpp and ClaimedFileWin.cpp.
#include "DurableFile/ClaimedFile.h"

#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/RandomBytes.h"

namespace StickwellTool
{

namespace
{

constexpr wchar_t TemporaryPrefix[] = L".tmp-";

}

bool CreateFolderDurably (const std::wstring& folder)
{
    if (IsDirectoryExist (folder))
        return true;
    const size_t separator = folder.rfind (PathSeparator);
    // The root of a POSIX path or a drive is never made.
    if (separator == std::wstring::npos || separator == 0)
        return false;
    const std::wstring parent = folder.substr (0, separator);
    if (!CreateFolderDurably (parent))
        return false;
    // Another run may make it at the same time; the folder is there all the same.
    if (!CreateFolder (folder) && !IsDirectoryExist (folder))
        return false;
    FlushFolder (parent);
    return true;
}

bool ClaimedFile::IsTemporaryName (std::wstring_view name)
{
    const std::wstring_view prefix = TemporaryPrefix;
    return name.size () == prefix.size () + 16 && name.starts_with (prefix) &&
           name.find_first_not_of (L"0123456789abcdef", prefix.size ()) == std::wstring_view::npos;
}

std::wstring ClaimedFile::MakeTemporaryName ()
{
    unsigned char random[8] = {};
    GetRandomBytes (random, sizeof (random));
    constexpr wchar_t hex[] = L"0123456789abcdef";
    std::wstring name = TemporaryPrefix;
    for (const unsigned char byte : random)
    {
        name += hex[byte >> 4];
        name += hex[byte & 0x0F];
    }
    return name;
}

bool ClaimedFile::Read (size_t maxBytes, std::string* content, bool* tooLarge)
{
    if (content == nullptr && LogError ("content == nullptr", __FILE__, __LINE__, "StickwellTool::ClaimedFile::Read"))
        return false;
    if (tooLarge == nullptr && LogError ("tooLarge == nullptr", __FILE__, __LINE__, "StickwellTool::ClaimedFile::Read"))
        return false;
    content->clear ();
    *tooLarge = false;
    if (handle == -1 && LogError ("handle == -1", __FILE__, __LINE__, "StickwellTool::ClaimedFile::Read"))
        return false;
    uint64_t size = 0;
    if (!GetSize (&size))
        return false;
    if (size > maxBytes)
    {
        *tooLarge = true;
        return false;
    }
    // One byte more than allowed is asked for, so that a file that grew
    // since its size was read is caught too.
    content->resize (maxBytes + 1);
    size_t done = 0;
    while (done < content->size ())
    {
        size_t count = 0;
        if (!ReadAt (done, content->data () + done, content->size () - done, &count))
        {
            content->clear ();
            return false;
        }
        if (count == 0)
            break;
        done += count;
    }
    content->resize (done);
    if (done > maxBytes)
    {
        content->clear ();
        *tooLarge = true;
        return false;
    }
    return true;
}

}
