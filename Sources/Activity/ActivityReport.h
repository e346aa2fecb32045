#pragma once

#include <cstdint>
#include <string>

#include "Activity/ReportOutbox.h"
#include "CodeMeter/StickTypes.h"
#include "codemeter-access/HardwareID.h"

namespace StickwellTool
{

// The "HIDConversion" report template: 441 characters in 15 lines, filled
// through StringTemplate with the ten report variables.
const std::wstring& GetHIDConversionTemplate ();

// Builds the report body for one stick; the string values are escaped for
// JSON, the two success values stay bare booleans. False (logged by the
// template) when the body cannot be built.
bool GetHIDConversionReport (const Protection2::CodeMeter::HardwareID& hardwareID,
                             const FirmwareVersion& originalFirmware, const FirmwareVersion& newFirmware,
                             HIDAction action, int32_t status, const std::wstring& hotfixVersion,
                             std::wstring* result);

// Sends the report of one stick to <activity URL>/api/report through the
// run's outbox, which keeps it until the service has taken it. The outcome
// is only logged.
void ReportHIDConversion (const Protection2::CodeMeter::HardwareID& hardwareID,
                          const FirmwareVersion& originalFirmware, const FirmwareVersion& newFirmware,
                          HIDAction action, int32_t status, const std::wstring& hotfixVersion,
                          ReportOutbox* outbox);

// GET <activity URL>/api/HealthCheck; true when the service answered 200.
bool CheckInternetConnection ();

// The test endpoint when the test-mode marker file exists, else production.
std::wstring GetActivityAPIURL ();

// "MV" when the hotfix argument contains "MURAVANT", else empty.
std::wstring GetHotfixType (const std::wstring& hotfixVersion);
// Letters followed by digits ("MURAVANT27") become "MURAVANT 27"; any other
// text is returned unchanged.
std::wstring GetHotfixVersion (const std::wstring& hotfixVersion);

// "true" or "false", as JSON booleans.
std::wstring GetHIDActionSuccess (HIDAction action, int32_t status);
std::wstring GetFirmwareActionSuccess (HIDAction action, int32_t status);

}
