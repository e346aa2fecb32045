// Windows body of MachineLock.h.
#include "ChangeLock/MachineLock.h"

#include <windows.h>

#include <memory>
#include <sddl.h>
#include <shlobj.h>

#include "Base/BaseUtils.h"
#include "Base/HandleOwnerWin.h"
#include "Base/Interrupt.h"
#include "Base/Logger.h"

namespace StickwellTool
{

namespace
{

// Whoever makes the mutex first decides who may open it: without this
// descriptor a mutex made by the SYSTEM account could not be waited on by a
// user's run, nor the other way round. SYSTEM and administrators have full
// access, every account may wait on it and release it.
constexpr wchar_t MutexSecurity[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)";

struct CoTaskMemDeleter
{
    void operator() (wchar_t* text) const
    {
        ::CoTaskMemFree (text);
    }
};

}

std::wstring GetMachineLockFolder ()
{
    PWSTR rawPath = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath (FOLDERID_ProgramData, 0, nullptr, &rawPath);
    // The buffer is released also when the call fails.
    const std::unique_ptr<wchar_t, CoTaskMemDeleter> path (rawPath);
    if ((FAILED (hr) || path == nullptr) &&
        LogErrorDetail (std::to_wstring (static_cast<unsigned long> (hr)), "FAILED (hr) || path == nullptr", __FILE__,
                        __LINE__, "StickwellTool::GetMachineLockFolder"))
        return std::wstring ();
    return std::wstring (path.get ()) + L"\\KESTRAVOND\\KVStickwell";
}

MachineLock::MachineLock (const std::wstring& name) : name (name)
{
}

MachineLock::~MachineLock ()
{
    if (handle != -1)
    {
        ::ReleaseMutex (reinterpret_cast<HANDLE> (handle));
        ::CloseHandle (reinterpret_cast<HANDLE> (handle));
    }
}

bool MachineLock::Acquire (const std::function<void ()>& onWait)
{
    if (handle != -1)
        return true;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW (MutexSecurity, SDDL_REVISION_1, &descriptor, nullptr) &&
        LogErrorDetail (GetLastErrorText (),
                        "!::ConvertStringSecurityDescriptorToSecurityDescriptorW (MutexSecurity, SDDL_REVISION_1, "
                        "&descriptor, nullptr)",
                        __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    SECURITY_ATTRIBUTES attributes {sizeof (SECURITY_ATTRIBUTES), descriptor, FALSE};
    // Only the rights to wait and release are asked for, so a mutex that
    // another account made opens too.
    const std::wstring mutexName = L"Global\\" + name;
    HANDLE created = ::CreateMutexExW (&attributes, mutexName.c_str (), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    // A mutex that another account made first with a descriptor of its own
    // may refuse this account the right to release it, and with it the
    // create, which asks for that right: it is opened for waiting only. The
    // mutex then stays this run's until the process ends, and the next run
    // takes it as abandoned.
    if (created == nullptr && ::GetLastError () == ERROR_ACCESS_DENIED)
        created = ::OpenMutexW (SYNCHRONIZE, FALSE, mutexName.c_str ());
    const std::wstring error = GetLastErrorText ();
    ::LocalFree (descriptor);
    // Closed on every way out, unless the lock is taken.
    HandleOwner mutex (created);
    if (mutex.Get () == nullptr && LogErrorDetail (L"CreateMutexExW " + error + L" " + mutexName, "mutex == nullptr",
                                            __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;

    // In slices, so that an interrupt ends the wait within one.
    DWORD waited = ::WaitForSingleObject (mutex.Get (), 0);
    if (waited == WAIT_TIMEOUT && onWait)
        onWait ();
    while (waited == WAIT_TIMEOUT && !IsInterrupted ())
        waited = ::WaitForSingleObject (mutex.Get (), WaitSliceMilliseconds);
    if (waited == WAIT_TIMEOUT &&
        LogErrorDetail (L"interrupted by " + GetInterruptName (GetInterruptKind ()) + L" " + mutexName,
                        "IsInterrupted ()", __FILE__, __LINE__, "StickwellTool::MachineLock::Acquire"))
        return false;
    // WAIT_ABANDONED: the holder before died; the mutex is this run's now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED &&
        LogErrorDetail (GetLastErrorText () + L" " + mutexName,
                        "waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED", __FILE__, __LINE__,
                        "StickwellTool::MachineLock::Acquire"))
        return false;
    handle = reinterpret_cast<intptr_t> (mutex.Take ());
    return true;
}

}
