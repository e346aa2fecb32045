/*
 * Runs ApplyHIDAction over a table of actions and step results, with two callbacks that each
 * append a letter when called, so the resulting text shows which steps ran and in which order.
 */
#include <gtest/gtest.h>

#include "CodeMeter/ApplyHIDAction.h"

using namespace StickwellTool;

TEST (ApplyHIDAction, RunsTheStepsOfEachAction)
{
    // A false firmwareResult must stop the action before the second callback, hence "F" alone,
    // while a false hidResult changes nothing in the text because no step follows it. The values 5
    // and -1 are cast from plain numbers and must run no step.
    const struct
    {
        HIDAction action;
        bool firmwareResult;
        bool hidResult;
        std::string steps;
    } cases[] = {
        {HIDAction::None, true, true, ""},
        {HIDAction::ChangeToHID, true, true, "H"},
        {HIDAction::ChangeToHID, false, false, "H"},
        {HIDAction::FirmwareUpdateAndChangeToHID, true, true, "FH"},
        {HIDAction::FirmwareUpdateAndChangeToHID, true, false, "FH"},
        {HIDAction::FirmwareUpdateAndChangeToHID, false, true, "F"},
        {HIDAction::NotSupported, true, true, ""},
        {HIDAction::Error, true, true, ""},
        {static_cast<HIDAction> (5), true, true, ""},
        {static_cast<HIDAction> (-1), true, true, ""},
    };
    for (const auto& c : cases)
    {
        std::string steps;
        ApplyHIDAction (
            c.action,
            [&] {
                steps += "F";
                return c.firmwareResult;
            },
            [&] {
                steps += "H";
                return c.hidResult;
            });
        EXPECT_EQ (steps, c.steps) << static_cast<int> (c.action) << " " << c.firmwareResult;
    }
}
