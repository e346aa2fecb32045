#include "ChangeHIDCompatibility/ChangeHIDCompatibility.h"

namespace StickwellTool
{

unsigned ChangeHIDCompatibility (bool handleAllBoxes, const std::wstring& hotfixVersion)
{
    (void) handleAllBoxes;
    (void) hotfixVersion;
    return 0;
}

}
