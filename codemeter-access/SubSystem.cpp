/*
 * Opens the subsystem access on construction, naming no box or firm code, and releases it on
 * destruction.
 */
#include "codemeter-access/SubSystem.h"

namespace Protection2::CodeMeter
{

SubSystem::SubSystem ()
{
    CodeMeterAPI::AccessRequest request {};
    request.controlFlags = CodeMeterAPI::AccessSubSystem;
    handle = CodeMeterAPI::CmAccess2 (0, &request);
}

SubSystem::~SubSystem ()
{
    if (handle != nullptr)
        CodeMeterAPI::CmRelease (handle);
    handle = nullptr;
}

}
