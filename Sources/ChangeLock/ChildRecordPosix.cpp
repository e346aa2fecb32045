// POSIX (Linux) body of the platform part of ChildRecord.h.
#include "ChangeLock/ChildRecord.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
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

// Up to maxBytes of the plain file at path; nothing is followed, and a FIFO
// planted under the name does not hold the open.
bool ReadPlainFile (const std::string& path, size_t maxBytes, std::string* text)
{
    const DescriptorOwner file (::open (path.c_str (), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int descriptor = file.Get ();
    if (descriptor < 0)
        return false;
    struct stat status {};
    bool read = ::fstat (descriptor, &status) == 0 && S_ISREG (status.st_mode);
    text->clear ();
    while (read && text->size () <= maxBytes)
    {
        char buffer[256];
        const ssize_t count = ::read (descriptor, buffer, sizeof (buffer));
        if (count == 0)
            break;
        if (count < 0 && errno == EINTR)
            continue;
        read = count > 0;
        if (read)
            text->append (buffer, static_cast<size_t> (count));
    }
    return read && text->size () <= maxBytes;
}

// The state letter and start time of the process with this id, from
// /proc/<id>/stat: "<id> (<name>) <state> ..." with the start time the 22nd
// field. The name may hold blanks and parentheses: the fields are counted
// from its last ')'. False when no such process is there.
bool ReadProcessStat (uint64_t processId, char* state, uint64_t* startTime)
{
    std::string text;
    if (!ReadPlainFile ("/proc/" + std::to_string (processId) + "/stat", 4096, &text))
        return false;
    const size_t nameEnd = text.rfind (')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size ())
        return false;
    *state = text[nameEnd + 2];
    // Fields 3 to 21 lie between the name and the start time.
    size_t field = nameEnd + 1;
    for (int skipped = 0; skipped < 19 && field != std::string::npos; ++skipped)
        field = text.find (' ', field + 1);
    if (field == std::string::npos)
        return false;
    const std::string startText = text.substr (field + 1, text.find (' ', field + 1) - field - 1);
    char* end = nullptr;
    errno = 0;
    *startTime = std::strtoull (startText.c_str (), &end, 10);
    return errno == 0 && !startText.empty () && *end == '\0';
}

}

bool GetChildIdentity (const ProcessRecord& child, ProcessIdentity* identity)
{
    if (identity == nullptr && LogError ("identity == nullptr", __FILE__, __LINE__, "StickwellTool::GetChildIdentity"))
        return false;
    // A child not yet waited for keeps its /proc entry, also once it has ended.
    char state = 0;
    uint64_t startTime = 0;
    if ((child.pid <= 0 || !ReadProcessStat (static_cast<uint64_t> (child.pid), &state, &startTime)) &&
        LogErrorDetail (std::to_wstring (child.pid),
                        "child.pid <= 0 || !ReadProcessStat (static_cast<uint64_t> (child.pid), &state, &startTime)",
                        __FILE__, __LINE__, "StickwellTool::GetChildIdentity"))
        return false;
    *identity = {static_cast<uint64_t> (child.pid), startTime};
    return true;
}

RecordedProcess::RecordedProcess (const ProcessIdentity& identity) : identity (identity)
{
}

RecordedProcess::~RecordedProcess ()
{
}

bool RecordedProcess::IsRunning ()
{
    char state = 0;
    uint64_t startTime = 0;
    // Z: ended, not yet reaped by its parent (a killed run's child is reaped
    // by init, or by nobody in a container whose first process does not);
    // X: being removed.
    return ReadProcessStat (identity.processId, &state, &startTime) && startTime == identity.startTime &&
           state != 'Z' && state != 'X';
}

void RecordedProcess::WaitForEnd (unsigned milliseconds)
{
    // Another account's process cannot be waited for but by looking again.
    ::poll (nullptr, 0, static_cast<int> (milliseconds));
}

bool CreateRecordFile (const std::wstring& path, const std::string& text)
{
    bool written = false;
    int error = 0;
    {
        const DescriptorOwner file (
            ::open (NativeFromWide (path).c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        const int descriptor = file.Get ();
        if (descriptor < 0)
            return false;
        // Readable for every account's run whatever the umask: a record that
        // cannot be read holds nothing back.
        ::fchmod (descriptor, 0644);
        written = ::write (descriptor, text.data (), text.size ()) == static_cast<ssize_t> (text.size ());
        error = errno;
    }
    if (!written)
    {
        ::unlink (NativeFromWide (path).c_str ());
        errno = error;
    }
    return written;
}

bool ReadRecordFile (const std::wstring& path, size_t maxBytes, std::string* text)
{
    return ReadPlainFile (NativeFromWide (path), maxBytes, text);
}

void RemoveRecordFile (const std::wstring& path)
{
    ::unlink (NativeFromWide (path).c_str ());
}

}
