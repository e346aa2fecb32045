/*
 * Runs the CodeMeter binding and the classes built on it against a simulated runtime, which
 * answers from a state text and records the calls it receives. Each test creates the
 * SimulatedRuntime before its first call, sets the state, and compares Calls () with the exact
 * list expected, so an extra, missing or reordered call fails. Handle owners live in inner blocks,
 * so that their releases are recorded before the comparison. The last test needs the opposite
 * condition, a process that cannot load the runtime, and skips itself elsewhere.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "Base/Logger.h"
#include "CheckHIDCompatibility/CheckHIDCompatibility.h"
#include "CodeMeter/CodeMeterUtils.h"
#include "SimulatorFixture.h"
#include "TestSupport.h"
#include "codemeter-access/CodeMeterAPI.h"
#include "codemeter-access/CodeMeterAccess.h"
#include "codemeter-access/SubSystem.h"

using namespace StickwellTool;
using StickwellTest::CapturedLog;
using StickwellTest::SimulatedRuntime;
using StickwellTest::WithoutLineNumbers;
using Strings = std::vector<std::string>;

TEST (CodeMeterBinding, ForwardsEveryEntryPointToTheLoadedRuntime)
{
    SimulatedRuntime runtime;
    runtime.SetState ("runtime 7.10.2.500\nlast-error -5\nstick 3-1234567 firmware=2.1\n");

    ASSERT_TRUE (CodeMeterAPI::IsLoaded ());
    EXPECT_EQ (CodeMeterAPI::GetModule (), CodeMeterAPI::GetModule ());

    CodeMeterAPI::AccessRequest request {};
    // The other fields stay zero from the braces, which is why the recorded call shows firmcode=0
    // mask=0 serial=0.
    request.controlFlags = CodeMeterAPI::AccessSubSystem;
    CodeMeterAPI::CmHandle subSystem = CodeMeterAPI::CmAccess2 (0, &request);
    ASSERT_NE (subSystem, nullptr);

    CodeMeterAPI::RuntimeVersion version {};
    EXPECT_EQ (CodeMeterAPI::CmGetInfo (subSystem, CodeMeterAPI::CM_GEI_RUNTIMEVERSION, &version, sizeof (version)), 1);
    EXPECT_EQ (version.major, 7);
    EXPECT_EQ (version.minor, 10);
    EXPECT_EQ (version.build, 2);
    EXPECT_EQ (version.count, 500);

    // There is room for two boxes but one stick in the state, so the result 1 must be the number
    // found, not the room offered.
    std::vector<CodeMeterAPI::BoxInfo> boxes (2);
    EXPECT_EQ (CodeMeterAPI::CmGetBoxes (subSystem, 0, boxes.data (), 2), 1);
    EXPECT_EQ (boxes[0].boxMask, 3);
    EXPECT_EQ (boxes[0].serialNumber, 1234567u);
    EXPECT_EQ (CodeMeterAPI::CmGetLastErrorCode (), -5);
    EXPECT_EQ (CodeMeterAPI::CmRelease (subSystem), 1);

    // H1 in the later lines shows that the handle from CmAccess2 was passed on unchanged. The
    // parentheses around Strings keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
                                     "CmGetInfo H1 query=11 size=16 -> 1",
                                     "CmGetBoxes H1 room=2 -> 1",
                                     "CmGetLastErrorCode -> -5",
                                     "CmRelease H1",
                                 }));
}

// How often an entry point is looked up cannot be seen from outside the
// binding; what concurrent first use must give is: one module for every
// thread, and each thread's call reaching the runtime exactly once.
TEST (CodeMeterBinding, ConcurrentFirstUseReachesTheRuntimeOnceFromEachThread)
{
    SimulatedRuntime runtime;
    runtime.SetState ("last-error 42\n");
    std::vector<int> codes (8, 0);
    std::vector<void*> modules (8, nullptr);
    {
        // Each jthread joins in its destructor, so the end of this block waits for all eight
        // before the results are read. Every thread writes only its own elements, which needs no
        // lock as neither vector is resized.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < codes.size (); ++i)
            threads.emplace_back ([&codes, &modules, i] {
                modules[i] = CodeMeterAPI::GetModule ();
                // -1 marks a thread that found the runtime not loaded; it cannot be mistaken for
                // the 42 set above.
                codes[i] = CodeMeterAPI::IsLoaded () ? CodeMeterAPI::CmGetLastErrorCode () : -1;
            });
    }
    EXPECT_EQ (codes, std::vector<int> (8, 42));
    // Checked first because eight null pointers would also pass the comparison that follows.
    ASSERT_NE (modules[0], nullptr);
    EXPECT_EQ (modules, std::vector<void*> (8, modules[0]));
    // The eight lines are identical, so the order in which the threads ran does not matter.
    EXPECT_EQ (runtime.Calls (), Strings (8, "CmGetLastErrorCode -> 42"));
}

TEST (CodeMeterAccess, ReleasesOnlyAGrantedHandle)
{
    SimulatedRuntime runtime;
    runtime.SetState ("stick 3-1234567 firmcodes=104729\n");
    const Protection2::CodeMeter::HardwareID stick (3, 1234567);
    {
        const CodeMeterAccess granted (0, MakeBoxAccessRequest (stick, RelevantFirmCode));
        EXPECT_NE (granted.GetHandle (), nullptr);
        // Firm code 10 is not among the stick's firmcodes, so this access is refused while the one
        // above is still held.
        const CodeMeterAccess refused (0, MakeBoxAccessRequest (stick, 10));
        EXPECT_EQ (refused.GetHandle (), nullptr);
    }
    // Two accesses but one release: the destructor must not pass a null handle to CmRelease.
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00000000 firmcode=104729 mask=3 serial=1234567 -> H1",
                                     "CmAccess2 flags=0x00000000 firmcode=10 mask=3 serial=1234567 -> NULL",
                                     "CmRelease H1",
                                 }));
}

TEST (SubSystem, HoldsAndReleasesTheSubsystemHandle)
{
    SimulatedRuntime runtime;
    {
        const Protection2::CodeMeter::SubSystem subSystem;
        EXPECT_TRUE (subSystem.IsAccessed ());
        EXPECT_NE (subSystem.GetHandle (), nullptr);
    }
    // The new state applies to the next access, so the same runtime object serves both the granted
    // and the refused case.
    runtime.SetState ("fail subsystem\n");
    {
        const Protection2::CodeMeter::SubSystem subSystem;
        EXPECT_FALSE (subSystem.IsAccessed ());
    }
    EXPECT_EQ (runtime.Calls (), (Strings {
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
                                     "CmRelease H1",
                                     "CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> NULL",
                                 }));
}

TEST (LogCodeMeterError, AppendsTheRuntimesLastErrorCodeInSignedDecimal)
{
    SimulatedRuntime runtime;
    // The two long values are the limits of a 32-bit signed integer. The 0 shows that the code is
    // written even when the runtime reports no error number.
    for (const std::string code : {"-5", "0", "17", "2147483647", "-2147483648"})
    {
        runtime.SetState ("last-error " + code + "\n");
        // A new log for each code, so that Lines () holds just the one line this pass wrote.
        CapturedLog log;
        EXPECT_TRUE (LogCodeMeterError ("boxAccess.GetHandle () == nullptr", "src/F.cpp", 12, "StickwellTool::F"));
        EXPECT_EQ (log.Lines (), (Strings {"ERROR: boxAccess.GetHandle () == nullptr; in file src/F.cpp:12, function: "
                                           "StickwellTool::F; CodeMeterErrorCode: " +
                                           code}));
    }
}

// Runs in a process of its own in which the loader cannot find the runtime
// (see tests/CMakeLists.txt); skipped elsewhere.
TEST (CodeMeterRuntimeAbsent, NothingIsCalledAndTheLoadIsNotRetried)
{
    if (std::getenv ("STICKWELL_RUNTIME_ABSENT") == nullptr)
        GTEST_SKIP () << "needs a process without the runtime on the loader's path";
    SimulatedRuntime runtime;
    // The state offers a stick that could be used, so the empty results below come from the absent
    // library and not from an absent stick.
    runtime.SetState ("stick 3-1234567 firmware=2.2 firmcodes=104729\n");
    CapturedLog log;

    EXPECT_FALSE (CodeMeterAPI::IsLoaded ());
    // Starts with one entry to show that the check clears old results even when it gives up early.
    std::vector<BoxCheckResult> results {BoxCheckResult {{2, 2}, HIDAction::None, {1, 1}}};
    EXPECT_EQ (CheckHIDCompatibility (false, &results), 100u);
    EXPECT_TRUE (results.empty ());
    EXPECT_EQ (GetCodeMeterVersion (), L"");

    // Once the library is in the process, loading it by bare name would now
    // succeed: the binding must keep its first answer and still call nothing.
    ASSERT_TRUE (StickwellTest::LoadRuntimeStandInByPath ());
    EXPECT_FALSE (CodeMeterAPI::IsLoaded ());
    EXPECT_EQ (CodeMeterAPI::GetModule (), nullptr);
    CodeMeterAPI::AccessRequest request {};
    EXPECT_EQ (CodeMeterAPI::CmAccess2 (0, &request), nullptr);
    // Without the library the wrappers return null or 0 themselves, so null arguments are enough
    // here.
    EXPECT_EQ (CodeMeterAPI::CmGetBoxes (nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ (CodeMeterAPI::CmGetInfo (nullptr, CodeMeterAPI::CM_GEI_BOXINFO, nullptr, 0), 0);
    EXPECT_EQ (CodeMeterAPI::CmGetLastErrorCode (), 0);
    EXPECT_EQ (CodeMeterAPI::CmRelease (nullptr), 0);

    EXPECT_EQ (runtime.Calls (), Strings {});
    // Lines () closes the log. A single line is expected: neither GetCodeMeterVersion nor the
    // direct calls above may add one. Line numbers are replaced by N so that edits to the source
    // file do not break the comparison.
    EXPECT_EQ (WithoutLineNumbers (log.Lines ()),
               (Strings {"ERROR: !CodeMeterAPI::IsLoaded (); in file CheckHIDCompatibility.cpp:N, function: "
                         "StickwellTool::CheckHIDCompatibility"}));
}
