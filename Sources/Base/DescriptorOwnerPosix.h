// Owner of one POSIX file descriptor: closed on every way out unless it is
// taken. A negative value (what open, socket and the like return on failure)
// is held as it came and never closed. The POSIX side of HandleOwnerWin.h.
#pragma once

#include <unistd.h>

namespace StickwellTool
{

class DescriptorOwner
{
public:
    explicit DescriptorOwner (int descriptor) : descriptor (descriptor)
    {
    }
    ~DescriptorOwner ()
    {
        if (descriptor >= 0)
            ::close (descriptor);
    }
    DescriptorOwner (const DescriptorOwner&) = delete;
    DescriptorOwner& operator= (const DescriptorOwner&) = delete;

    int Get () const
    {
        return descriptor;
    }
    // Hands the descriptor on; the owner holds none afterwards.
    int Take ()
    {
        const int taken = descriptor;
        descriptor = -1;
        return taken;
    }

private:
    int descriptor;
};

}
