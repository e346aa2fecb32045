#include "CheckHIDCompatibility/CheckHIDCompatibilityCommand.h"

namespace StickwellTool
{

unsigned CheckHIDCompatibilityCommand (bool handleAllBoxes)
{
    (void) handleAllBoxes;
    return 0;
}

}
