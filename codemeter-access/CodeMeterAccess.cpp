/*
 * Opens a runtime access in the constructor and releases it in the destructor, so the handle is
 * valid for as long as the object lives. MakeBoxAccessRequest builds the request that names a box.
 */
#include "codemeter-access/CodeMeterAccess.h"


namespace StickwellTool
{

CodeMeterAccess::CodeMeterAccess (uint32_t controlWord, const CodeMeterAPI::AccessRequest& accessRequest)
{
    // The runtime takes a writable request; ours stays as the caller made it.
    CodeMeterAPI::AccessRequest request = accessRequest;
    handle = CodeMeterAPI::CmAccess2 (controlWord, &request);
}

CodeMeterAccess::~CodeMeterAccess ()
{
    if (handle != nullptr)
        CodeMeterAPI::CmRelease (handle);
}

CodeMeterAPI::AccessRequest MakeBoxAccessRequest (const Protection2::CodeMeter::HardwareID& hardwareID,
                                                  uint32_t firmCode)
{
    // The braces also zero the reserved bytes, which reach the runtime as they are.
    CodeMeterAPI::AccessRequest request {};
    request.controlFlags = CodeMeterAPI::AccessBox;
    request.firmCode = firmCode;
    request.boxMask = hardwareID.GetMask ();
    request.serialNumber = hardwareID.GetSerialNumber ();
    return request;
}

}
