// What ClaimedFile does the same way on every platform (ClaimedFile.h);
// the platform bodies are in ClaimedFilePosix.cpp and ClaimedFileWin.cpp.
#include "Base/ClaimedFile.h"

#include "Base/Logger.h"
#include "Base/RandomBytes.h"

namespace StickwellTool
{

std::wstring ClaimedFile::MakeTemporaryName ()
{
    unsigned char random[8] = {};
    GetRandomBytes (random, sizeof (random));
    constexpr wchar_t hex[] = L"0123456789abcdef";
    std::wstring name = L".tmp-";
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
