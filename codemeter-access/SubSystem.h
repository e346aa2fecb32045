#pragma once

#include "codemeter-access/CodeMeterAPI.h"

namespace Protection2::CodeMeter
{

// Owns the access handle of the local CodeMeter subsystem (null when access
// failed). Callers test CodeMeterAPI::IsLoaded before constructing one.
class SubSystem
{
public:
    SubSystem ();
    virtual ~SubSystem ();

    SubSystem (const SubSystem&) = delete;
    SubSystem& operator= (const SubSystem&) = delete;

    bool IsAccessed () const
    {
        return handle != nullptr;
    }
    CodeMeterAPI::CmHandle GetHandle () const
    {
        return handle;
    }

private:
    CodeMeterAPI::CmHandle handle = nullptr;
};

}
