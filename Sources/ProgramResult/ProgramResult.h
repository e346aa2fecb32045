#pragma once

#include <string>

#include "ProgramResult/ChangeHIDResult.h"

namespace StickwellTool
{

// The only producer of the tool's standard output: each line is printed and
// also logged after "Result: ".
class ProgramResult
{
public:
    static ProgramResult& GetInstance ();

    virtual ~ProgramResult ();
    ProgramResult (const ProgramResult&) = delete;
    ProgramResult& operator= (const ProgramResult&) = delete;

    void PrintLine (const std::string& text);
    // Internet:yes|no, HIDChangeNumber:<n>, FirmwareUpdateNumber:<n>
    void PrintCheckResult (bool internet, int hidChangeNumber, int firmwareUpdateNumber);
    // "Success", or one "SN:<mask>-<serial> <error>" line per failed box.
    void PrintChangeHIDResult (const ChangeHIDResult& result);

private:
    ProgramResult () = default;
};

}
