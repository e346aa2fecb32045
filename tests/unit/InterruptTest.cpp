/*
 * Checks the process-wide record of an interrupt request: the first kind requested is kept until a
 * reset, and each kind of request has a fixed text for people to read. Because the state outlives
 * a single test, every test here runs in a fixture that resets it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Base/Interrupt.h"
#include "Base/TextConversion.h"
#include "TestSupport.h"

using namespace StickwellTool;

namespace
{

// Every test leaves the process as it found it: not interrupted.
class Interrupt : public ::testing::Test
{
    // GoogleTest builds a new fixture object for each test, so this member lives for exactly one
    // test and is destroyed even when an assertion ends it early.
    const StickwellTest::ResetInterrupt reset;
};

}

TEST_F (Interrupt, TheFirstRequestStaysWhateverFollows)
{
    EXPECT_FALSE (IsInterrupted ());
    EXPECT_EQ (GetInterruptKind (), InterruptKind::None);
    RequestInterrupt (InterruptKind::Terminate);
    RequestInterrupt (InterruptKind::CtrlC);
    RequestInterrupt (InterruptKind::ConsoleClosed);
    EXPECT_TRUE (IsInterrupted ());
    EXPECT_EQ (GetInterruptKind (), InterruptKind::Terminate);

    // A test's reset leaves the next test a run that was never interrupted.
    ResetInterruptForTests ();
    EXPECT_FALSE (IsInterrupted ());
    EXPECT_EQ (GetInterruptKind (), InterruptKind::None);
    // After the reset a request counts as the first one again, so Hangup is accepted where the
    // later kinds above were ignored.
    RequestInterrupt (InterruptKind::Hangup);
    EXPECT_EQ (GetInterruptKind (), InterruptKind::Hangup);
}

TEST_F (Interrupt, EveryKindHasTheNameAnAdministratorKnowsItBy)
{
    struct Case
    {
        InterruptKind kind;
        std::string name;
    };
    const Case cases[] = {
        {InterruptKind::CtrlC, "Ctrl-C"},
        {InterruptKind::CtrlBreak, "Ctrl-Break"},
        {InterruptKind::Terminate, "SIGTERM"},
        {InterruptKind::Hangup, "SIGHUP (the terminal closed)"},
        {InterruptKind::ConsoleClosed, "the console closing"},
        {InterruptKind::LogOff, "the user logging off"},
        {InterruptKind::Shutdown, "the system shutting down"},
    };
    for (const Case& c : cases)
        EXPECT_EQ (WideToUtf8 (GetInterruptName (c.kind)), c.name);
}
