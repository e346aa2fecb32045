#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "Base/Interrupt.h"
#include "ChangeLock/MachineLock.h"
#include "Base/TextConversion.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::OpenHandles;
using StickwellTest::ResetInterrupt;
using StickwellTest::WithoutLineNumbers;

namespace
{

#ifdef _WIN32
const std::string platformFile = "MachineLockWin.cpp";
unsigned long ProcessNumber ()
{
    return ::GetCurrentProcessId ();
}
#else
const std::string platformFile = "MachineLockPosix.cpp";
unsigned long ProcessNumber ()
{
    return static_cast<unsigned long> (::getpid ());
}
#endif

// A name of this test process's own, so that no run of the tool on the
// machine and no other test program meets it.
std::wstring TestLockName ()
{
    return L"KVStickwellTool-unittest-" + std::to_wstring (ProcessNumber ());
}

// How the lock is named in the log: the lock file, or the mutex.
std::string LockShownAs (const std::wstring& name)
{
#ifdef _WIN32
    return "Global\\" + WideToUtf8 (name);
#else
    return WideToUtf8 (GetMachineLockFolder ()) + "/" + WideToUtf8 (name) + ".lock";
#endif
}

// The lock held by another thread (a mutex is its owning thread's) until
// the object ends or a minute has passed, whichever comes first: a wait
// that an interrupt fails to end then shows as a lock taken late.
class HeldElsewhere
{
public:
    explicit HeldElsewhere (const std::wstring& name)
    {
        std::unique_lock<std::mutex> guard (mutex);
        holder = std::thread ([this, name] () {
            MachineLock lock (name);
            const bool held = lock.Acquire (nullptr);
            std::unique_lock<std::mutex> holderGuard (mutex);
            acquired = held;
            ready = true;
            changed.notify_all ();
            changed.wait_for (holderGuard, std::chrono::minutes (1), [this] () { return done; });
        });
        changed.wait (guard, [this] () { return ready; });
    }
    ~HeldElsewhere ()
    {
        {
            std::lock_guard<std::mutex> guard (mutex);
            done = true;
        }
        changed.notify_all ();
        holder.join ();
    }
    bool Acquired () const
    {
        return acquired;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool acquired = false;
    bool done = false;
    std::thread holder;
};

// Takes the lock while another holds it, with an interrupt either before the
// wait or a while into it: false, the wait announced once, the ERROR line
// naming the lock. Returns the log lines.
std::vector<std::string> InterruptedAcquire (const std::wstring& name, bool interruptFirst)
{
    const ResetInterrupt reset;
    CapturedLog log;
    if (interruptFirst)
        RequestInterrupt (InterruptKind::CtrlC);
    std::thread interrupter;
    int waits = 0;
    MachineLock lock (name);
    EXPECT_FALSE (lock.Acquire ([&] () {
        ++waits;
        if (!interruptFirst)
            interrupter = std::thread ([] () {
                std::this_thread::sleep_for (std::chrono::milliseconds (300));
                RequestInterrupt (InterruptKind::CtrlC);
            });
    }));
    if (interrupter.joinable ())
        interrupter.join ();
    EXPECT_EQ (waits, 1);
    return WithoutLineNumbers (log.Lines ());
}

std::vector<std::string> InterruptLines (const std::string& shownAs)
{
    return {"ERROR: IsInterrupted (); in file " + platformFile + ":N, function: StickwellTool::MachineLock::Acquire",
            "\tinterrupted by Ctrl-C " + shownAs};
}

}

TEST (MachineLock, IsOneProcessAtATimeAndFreeOnceReleased)
{
    const std::wstring name = TestLockName ();
    {
        HeldElsewhere holder (name);
        ASSERT_TRUE (holder.Acquired ());
        for (const bool interruptFirst : {true, false})
        {
            SCOPED_TRACE (interruptFirst ? "interrupted before the wait" : "interrupted while waiting");
            const size_t before = OpenHandles ();
            EXPECT_EQ (InterruptedAcquire (name, interruptFirst), InterruptLines (LockShownAs (name)));
            // Nothing of the failed Acquire stays open.
            EXPECT_EQ (OpenHandles (), before);
        }
    }
#ifdef _WIN32
    // Wine counts no handles; a named mutex is gone once its last handle is
    // closed, so a handle that a failed Acquire left open keeps it.
    EXPECT_EQ (::OpenMutexW (SYNCHRONIZE, FALSE, (L"Global\\" + name).c_str ()), nullptr);
    EXPECT_EQ (::GetLastError (), static_cast<DWORD> (ERROR_FILE_NOT_FOUND));
#endif
    // Released: taken at once, without a wait, also by an interrupted run.
    const ResetInterrupt reset;
    RequestInterrupt (InterruptKind::Terminate);
    CapturedLog log;
    MachineLock lock (name);
    int waits = 0;
    EXPECT_TRUE (lock.Acquire ([&waits] () { ++waits; }));
    EXPECT_TRUE (lock.Acquire (nullptr));
    EXPECT_EQ (waits, 0);
    EXPECT_EQ (log.Lines (), std::vector<std::string> {});
#ifndef _WIN32
    std::filesystem::remove (LockShownAs (name));
#endif
}

#ifdef _WIN32

// A name that an object of another kind already has: the mutex cannot be
// made (ERROR_INVALID_HANDLE, 6), and the log says which call failed and why.
TEST (MachineLock, MutexThatCannotBeMadeIsReported)
{
    const std::wstring name = TestLockName ();
    const HANDLE event = ::CreateEventW (nullptr, TRUE, FALSE, (L"Global\\" + name).c_str ());
    ASSERT_NE (event, nullptr);
    CapturedLog log;
    MachineLock lock (name);
    int waits = 0;
    EXPECT_FALSE (lock.Acquire ([&waits] () { ++waits; }));
    ::CloseHandle (event);
    EXPECT_EQ (waits, 0);
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
               (std::vector<std::string> {
                   "ERROR: mutex == nullptr; in file MachineLockWin.cpp:N, function: StickwellTool::MachineLock::Acquire",
                   "\tCreateMutexExW 6 Global\\" + WideToUtf8 (name)}));
}

// What the system keeps of the mutex's descriptor: every account (Everyone)
// may wait on it and release it, and no entry denies anything to anyone.
// The mutex lives on while any other handle to it is open (another run's,
// waiting for it): a run that ends must release it, or the next one would
// wait for a thread that never gives it up. A mutex whose holder ended
// without releasing it is the next run's at once.
TEST (MachineLock, ReleasedOrAbandonedMutexIsTheNextRunsAtOnce)
{
    const std::wstring name = TestLockName ();
    const HANDLE kept = ::CreateMutexW (nullptr, FALSE, (L"Global\\" + name).c_str ());
    ASSERT_NE (kept, nullptr);
    {
        MachineLock lock (name);
        ASSERT_TRUE (lock.Acquire (nullptr));
    }
    std::thread ([kept] () {
        EXPECT_EQ (::WaitForSingleObject (kept, 0), static_cast<DWORD> (WAIT_OBJECT_0));
        ::ReleaseMutex (kept);
    }).join ();
    // A holder that ends without releasing it.
    std::thread ([kept] () { EXPECT_EQ (::WaitForSingleObject (kept, 0), static_cast<DWORD> (WAIT_OBJECT_0)); })
        .join ();
    {
        const ResetInterrupt reset;
        CapturedLog log;
        MachineLock lock (name);
        int waits = 0;
        // A wait would be for ever: the interrupt ends it, and the test fails.
        EXPECT_TRUE (lock.Acquire ([&waits] () {
            ++waits;
            RequestInterrupt (InterruptKind::CtrlC);
        }));
        EXPECT_EQ (waits, 0);
        EXPECT_EQ (log.Lines (), std::vector<std::string> {});
    }
    ::CloseHandle (kept);
}

// A mutex that another account made first, with a descriptor that grants
// this account only the wait: the create is refused, the mutex is opened for
// waiting and taken, with nothing logged.
TEST (MachineLock, AMutexThatGrantsOnlyTheWaitIsStillTaken)
{
    const std::wstring name = TestLockName ();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE (::ConvertStringSecurityDescriptorToSecurityDescriptorW (L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1,
                                                                         &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes {sizeof (SECURITY_ATTRIBUTES), descriptor, FALSE};
    const HANDLE other = ::CreateMutexW (&attributes, FALSE, (L"Global\\" + name).c_str ());
    ::LocalFree (descriptor);
    ASSERT_NE (other, nullptr);
    // The descriptor holds: this account may not ask for the right to release.
    ASSERT_EQ (::OpenMutexW (SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Global\\" + name).c_str ()), nullptr);
    ASSERT_EQ (::GetLastError (), static_cast<DWORD> (ERROR_ACCESS_DENIED));
    {
        CapturedLog log;
        MachineLock lock (name);
        int waits = 0;
        EXPECT_TRUE (lock.Acquire ([&waits] () { ++waits; }));
        EXPECT_EQ (waits, 0);
        EXPECT_EQ (log.Lines (), std::vector<std::string> {});
        // Held: another thread cannot take it.
        std::thread rival ([&name] () {
            const HANDLE mutex = ::OpenMutexW (SYNCHRONIZE, FALSE, (L"Global\\" + name).c_str ());
            EXPECT_EQ (::WaitForSingleObject (mutex, 0), static_cast<DWORD> (WAIT_TIMEOUT));
            ::CloseHandle (mutex);
        });
        rival.join ();
    }
    ::CloseHandle (other);
}

TEST (MachineLock, EveryAccountMayWaitOnTheMutex)
{
    const std::wstring name = TestLockName ();
    MachineLock lock (name);
    ASSERT_TRUE (lock.Acquire (nullptr));
    const HANDLE mutex = ::OpenMutexW (READ_CONTROL, FALSE, (L"Global\\" + name).c_str ());
    ASSERT_NE (mutex, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ (::GetSecurityInfo (mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                  &descriptor),
               static_cast<DWORD> (ERROR_SUCCESS));
    ::CloseHandle (mutex);
    ASSERT_NE (dacl, nullptr);

    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE (::AllocateAndInitializeSid (&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    ACCESS_MASK everyoneAllowed = 0;
    int denies = 0;
    for (DWORD index = 0; index < dacl->AceCount; ++index)
    {
        void* ace = nullptr;
        ASSERT_TRUE (::GetAce (dacl, index, &ace));
        const auto* header = static_cast<const ACE_HEADER*> (ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            ++denies;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*> (ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ::EqualSid (const_cast<DWORD*> (&allowed->SidStart), everyone))
            everyoneAllowed |= allowed->Mask;
    }
    ::FreeSid (everyone);
    ::LocalFree (descriptor);
    EXPECT_EQ (everyoneAllowed & (SYNCHRONIZE | MUTEX_MODIFY_STATE), static_cast<ACCESS_MASK> (SYNCHRONIZE | MUTEX_MODIFY_STATE));
    EXPECT_EQ (denies, 0);
}

// The records of cmu32 runs live in the machine's shared program data, the
// folder that every account of the machine can reach.
TEST (MachineLock, FolderOfTheRecordsIsInTheMachinesProgramData)
{
    const char* programData = std::getenv ("ProgramData");
    ASSERT_NE (programData, nullptr);
    CapturedLog log;
    EXPECT_EQ (WideToUtf8 (GetMachineLockFolder ()), std::string (programData) + "\\KESTRAVOND\\KVStickwell");
    EXPECT_EQ (log.Lines (), std::vector<std::string> {});
}

#else

// Stands in for the system's flock in this test program: fails with the set
// error number while it is not 0, as on a file system without locks (ENOLCK),
// and passes every other call on.
namespace
{
std::atomic<int> flockFailure {0};
}

extern "C" int flock (int descriptor, int operation) noexcept
{
    if (const int error = flockFailure.load (); error != 0)
    {
        errno = error;
        return -1;
    }
    static const auto systemFlock = reinterpret_cast<int (*) (int, int)> (::dlsym (RTLD_NEXT, "flock"));
    return systemFlock (descriptor, operation);
}

// Binds the abstract name "@name" as another process holding the lock would.
class NameHeld
{
public:
    explicit NameHeld (const std::wstring& name) : descriptor (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string text = WideToUtf8 (name);
        text.copy (address.sun_path + 1, text.size ());
        bound = ::bind (descriptor, reinterpret_cast<const sockaddr*> (&address),
                        static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + text.size ())) == 0;
    }
    ~NameHeld ()
    {
        ::close (descriptor);
    }
    bool Bound () const
    {
        return bound;
    }

private:
    int descriptor;
    bool bound = false;
};

// The lock file is free, the abstract name is not: the run waits all the
// same, and leaves no descriptor behind however often it looked.
TEST (MachineLock, HeldNameMakesARunWaitWhateverTheFile)
{
    const std::wstring name = TestLockName ();
    {
        const NameHeld held (name);
        ASSERT_TRUE (held.Bound ());
        const size_t before = OpenHandles ();
        EXPECT_EQ (InterruptedAcquire (name, false), InterruptLines ("@" + WideToUtf8 (name)));
        // A descriptor left open would hold the flock: the next Acquire would wait for ever.
        ASSERT_EQ (OpenHandles (), before);
    }
    MachineLock lock (name);
    EXPECT_TRUE (lock.Acquire (nullptr));
    // Held now: nobody else binds the name.
    EXPECT_FALSE (NameHeld (name).Bound ());
    std::filesystem::remove (LockShownAs (name));
}

// Both halves make the run wait, one after the other: the waiting line is
// written once.
TEST (MachineLock, WaitForBothHalvesIsAnnouncedOnce)
{
    const std::wstring name = TestLockName ();
    const std::filesystem::path file = LockShownAs (name);
    const ResetInterrupt reset;
    {
        const NameHeld held (name);
        ASSERT_TRUE (held.Bound ());
        const int flockHolder = ::open (file.c_str (), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE (flockHolder, 0);
        ASSERT_EQ (::flock (flockHolder, LOCK_EX), 0);
        CapturedLog log;
        std::thread releaser;
        int waits = 0;
        MachineLock lock (name);
        // The flock goes first; the name stays held until the interrupt.
        EXPECT_FALSE (lock.Acquire ([&] () {
            if (++waits == 1)
                releaser = std::thread ([flockHolder] () {
                    std::this_thread::sleep_for (std::chrono::milliseconds (300));
                    ::close (flockHolder);
                    std::this_thread::sleep_for (std::chrono::milliseconds (500));
                    RequestInterrupt (InterruptKind::CtrlC);
                });
        }));
        releaser.join ();
        EXPECT_EQ (waits, 1);
        EXPECT_EQ (WithoutLineNumbers (log.Lines ()), InterruptLines ("@" + WideToUtf8 (name)));
    }
    std::filesystem::remove (file);
}

// What stands in the lock's way and cannot be waited for: the run fails at
// once, and the log names the check, the error number and the lock.
TEST (MachineLock, LockThatCannotBeHadIsReported)
{
    const std::wstring name = TestLockName ();
    const std::filesystem::path file = LockShownAs (name);
    const std::wstring longName = name + std::wstring (100, L'x');
    struct Case
    {
        const char* planted;
        std::wstring lockName;
        std::vector<std::string> lines;
    };
    const std::string head = "; in file MachineLockPosix.cpp:N, function: StickwellTool::MachineLock::Acquire";
    const Case cases[] = {
        {"a folder", name, {"ERROR: !S_ISREG (status.st_mode)" + head, "\t" + file.string ()}},
        {"a link", name, {"ERROR: descriptor < 0" + head, "\t" + std::to_string (ELOOP) + " " + file.string ()}},
        // An abstract name is at most 107 bytes.
        {"nothing", longName,
         {"ERROR: nameResult != 0" + head, "\t" + std::to_string (ENAMETOOLONG) + " @" + WideToUtf8 (longName)}},
        // A lock folder whose file system keeps no locks.
        {"no locks", name, {"ERROR: fileResult != 0" + head, "\t" + std::to_string (ENOLCK) + " " + file.string ()}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.planted);
        if (std::string (c.planted) == "a folder")
            std::filesystem::create_directory (file);
        if (std::string (c.planted) == "a link")
            std::filesystem::create_symlink ("/dev/null", file);
        CapturedLog log;
        int waits = 0;
        MachineLock lock (c.lockName);
        flockFailure = std::string (c.planted) == "no locks" ? ENOLCK : 0;
        EXPECT_FALSE (lock.Acquire ([&waits] () { ++waits; }));
        flockFailure = 0;
        EXPECT_EQ (waits, 0);
        EXPECT_EQ (WithoutLineNumbers (log.Lines ()), c.lines);
        std::filesystem::remove (file);
        std::filesystem::remove (LockShownAs (c.lockName));
    }
}

// The longest abstract name there is: 107 bytes after the leading zero.
TEST (MachineLock, LongestNameIsTaken)
{
    const std::wstring name = TestLockName ();
    const std::wstring longest = name + std::wstring (107 - name.size (), L'y');
    {
        MachineLock lock (longest);
        EXPECT_TRUE (lock.Acquire (nullptr));
    }
    std::filesystem::remove (LockShownAs (longest));
}

// A run started with its standard input closed: the socket for the name may
// get descriptor 0, which is a descriptor like any other. The name is freed
// while the run waits, after descriptor 0 was closed; a minute without the
// lock ends the wait by an interrupt.
TEST (MachineLock, NameIsTakenOnDescriptorZero)
{
    const std::wstring name = TestLockName ();
    const ResetInterrupt reset;
    const int savedInput = ::dup (STDIN_FILENO);
    ASSERT_GE (savedInput, 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool acquired = false;
    {
        auto held = std::make_unique<NameHeld> (name);
        ASSERT_TRUE (held->Bound ());
        std::thread releaser;
        MachineLock lock (name);
        acquired = lock.Acquire ([&] () {
            ::close (STDIN_FILENO);
            releaser = std::thread ([&] () {
                std::this_thread::sleep_for (std::chrono::milliseconds (300));
                held.reset ();
                std::unique_lock<std::mutex> guard (mutex);
                if (!changed.wait_for (guard, std::chrono::minutes (1), [&returned] () { return returned; }))
                    RequestInterrupt (InterruptKind::CtrlC);
            });
        });
        {
            std::lock_guard<std::mutex> guard (mutex);
            returned = true;
        }
        changed.notify_all ();
        if (releaser.joinable ())
            releaser.join ();
        // Held now: nobody else binds the name.
        EXPECT_FALSE (NameHeld (name).Bound ());
    }
    ::dup2 (savedInput, STDIN_FILENO);
    ::close (savedInput);
    EXPECT_TRUE (acquired);
    std::filesystem::remove (LockShownAs (name));
}

// The file's owner removes the locked file and makes it anew: a second run
// locks the new file, and still waits for the holder.
TEST (MachineLock, ReplacedLockFileLetsNoSecondRunIn)
{
    const std::wstring name = TestLockName ();
    const std::filesystem::path file = LockShownAs (name);
    {
        HeldElsewhere holder (name);
        ASSERT_TRUE (holder.Acquired ());
        ASSERT_TRUE (std::filesystem::remove (file));
        StickwellTest::WriteFile (file, "");
        EXPECT_EQ (InterruptedAcquire (name, false), InterruptLines ("@" + WideToUtf8 (name)));
    }
    std::filesystem::remove (file);
}

#endif
