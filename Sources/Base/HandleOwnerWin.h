// Owner of one Windows kernel handle: closed on every way out unless it is
// taken. Both of the system's "no handle" values (nullptr from most calls,
// INVALID_HANDLE_VALUE from CreateFileW) are held as they came and never
// closed, so a caller checks the value its call documents.
#pragma once

#include <windows.h>

namespace StickwellTool
{

class HandleOwner
{
public:
    explicit HandleOwner (HANDLE handle) : handle (handle)
    {
    }
    ~HandleOwner ()
    {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::CloseHandle (handle);
    }
    HandleOwner (const HandleOwner&) = delete;
    HandleOwner& operator= (const HandleOwner&) = delete;

    HANDLE Get () const
    {
        return handle;
    }
    // Hands the handle on; the owner holds none afterwards.
    HANDLE Take ()
    {
        const HANDLE taken = handle;
        handle = nullptr;
        return taken;
    }

private:
    HANDLE handle;
};

}
