/*
 * Turns the outcome of one stick's conversion into a JSON report and hands it to the outbox.
 * ReportHIDConversion has GetHIDConversionReport fill the template and sends the body only if that
 * worked. The small Get functions derive single values from the action, the status and the hotfix
 * text, and share no changing state. Strings pass through EscapeJsonText on their way into the
 * template, the two success values do not. CheckInternetConnection stands apart and asks the same
 * service whether it answers.
 */
#include "Activity/ActivityReport.h"

#include <vector>

#include "Activity/ActivityEndpoints.h"
#include "Activity/HttpClient.h"
#include "Activity/JsonText.h"
#include "Base/BaseUtils.h"
#include "Base/Logger.h"
#include "Base/StringTemplate.h"
#include "CodeMeter/CodeMeterUtils.h"

namespace StickwellTool
{

namespace
{

// Tabs and blanks are part of the format the service has always received.
constexpr wchar_t HIDConversionTemplateText[] =
    L"{\n"
    L"\t\"Key\": \"HIDConversion\",\n"
    L"\t\t\"Value\" : {\n"
    L"\t\t\"OS\": \"%%osName%%\",\n"
    L"\t\t\t\"Converter\" : \"%%programName%%\",\n"
    L"\t\t\t\"HotFixType\" : \"%%hotfixType%%\",\n"
    L"\t\t\t\"HotFixVersion\" : \"%%hotfixVersion%%\",\n"
    L"\t\t\t\"DriverVersion\" : \"%%codeMeterVersion%%\",\n"
    L"\t\t\t\"KeyNumber\" : \"%%hardwareID%%\",\n"
    L"\t\t\t\"OriginalVersion\" : \"%%originalFirmware%%\",\n"
    L"\t\t\t\"ProgrammedVersion\" : \"%%newFirmware%%\",\n"
    L"\t\t\t\"ConversionSuccess\" : %%hidActionSuccess%%,\n"
    L"\t\t\t\"FWUpdate\" : %%firmwareActionSuccess%%\n"
    L"\t}\n"
    L"}";

// Tells the actions that include the change to HID from the others; a new action of that kind must
// be added here to be reported as a success.
bool IsHIDChangeAction (HIDAction action)
{
    return action == HIDAction::ChangeToHID || action == HIDAction::FirmwareUpdateAndChangeToHID;
}

}

const std::wstring& GetHIDConversionTemplate ()
{
    // Built at the first call and kept until the program ends, so callers may hold the reference.
    static const std::wstring templateText (HIDConversionTemplateText);
    return templateText;
}

// Gives the base address only; CheckInternetConnection appends a path that brings its own leading
// slash.
std::wstring GetActivityAPIURL ()
{
    // Asked anew at every call: the marker file may come or go while running.
    return IsTestmode () ? std::wstring (ActivityTestURL) : std::wstring (ActivityProductionURL);
}

std::wstring GetHotfixType (const std::wstring& hotfixVersion)
{
    // The search is case-sensitive and matches at any position: "MURAVANT27" gives "MV",
    // "muravant27" gives the empty text.
    return hotfixVersion.find (L"MURAVANT") != std::wstring::npos ? L"MV" : L"";
}

std::wstring GetHotfixVersion (const std::wstring& hotfixVersion)
{
    // The whole text must match ^([a-zA-Z]+)(\d+)$ (ECMAScript, where \d is
    // 0-9); the result is "$1 $2". Matched by hand: std::regex recurses once
    // per character and overflows the stack on a long command-line value.
    const auto isLetter = [] (wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
    const auto isDigit = [] (wchar_t c) { return c >= L'0' && c <= L'9'; };
    // For "MURAVANT27" letters stops at 8 and end at 10, the text's size, so the result is
    // "MURAVANT 27". For "AB12c" end stops at 4 of 5, and the text comes back unchanged, as does
    // an empty one.
    size_t letters = 0;
    while (letters < hotfixVersion.size () && isLetter (hotfixVersion[letters]))
        ++letters;
    size_t end = letters;
    while (end < hotfixVersion.size () && isDigit (hotfixVersion[end]))
        ++end;
    if (letters == 0 || end == letters || end != hotfixVersion.size ())
        return hotfixVersion;
    return hotfixVersion.substr (0, letters) + L" " + hotfixVersion.substr (letters);
}

// An action without a change to HID gives "false" even when its status is Success.
std::wstring GetHIDActionSuccess (HIDAction action, int32_t status)
{
    return IsHIDChangeAction (action) && status == static_cast<int32_t> (ChangeHIDStatus::Success) ? L"true"
                                                                                                   : L"false";
}

// There is one status for both steps, so a successful FirmwareUpdateAndChangeToHID reports "true"
// here and in GetHIDActionSuccess. A successful ChangeToHID gives "true" there and "false" here,
// as it updates no firmware.
std::wstring GetFirmwareActionSuccess (HIDAction action, int32_t status)
{
    return action == HIDAction::FirmwareUpdateAndChangeToHID &&
                   status == static_cast<int32_t> (ChangeHIDStatus::Success)
               ? L"true"
               : L"false";
}

bool GetHIDConversionReport (const Protection2::CodeMeter::HardwareID& hardwareID,
                             const FirmwareVersion& originalFirmware, const FirmwareVersion& newFirmware,
                             HIDAction action, int32_t status, const std::wstring& hotfixVersion,
                             std::wstring* result)
{
    if (result == nullptr &&
        LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::GetHIDConversionReport"))
        return false;
    result->clear ();

    // The names listed below must match the %%name%% marks of the template, so a new mark there
    // needs a new entry here.
    const StringTemplate reportTemplate (GetHIDConversionTemplate ());
    // Template order; string values are escaped before they enter the
    // template, so a quote or backslash in the hotfix cannot end its string.
    const std::vector<TemplateVariable> variables = {
        {L"osName", EscapeJsonText (GetOSName ())},
        {L"programName", EscapeJsonText (GetProgramName ())},
        {L"hotfixType", EscapeJsonText (GetHotfixType (hotfixVersion))},
        {L"hotfixVersion", EscapeJsonText (GetHotfixVersion (hotfixVersion))},
        {L"codeMeterVersion", EscapeJsonText (GetCodeMeterVersion ())},
        {L"hardwareID", EscapeJsonText (HardwareIDToWString (hardwareID))},
        {L"originalFirmware", EscapeJsonText (FirmwareVersionToString (originalFirmware))},
        {L"newFirmware", EscapeJsonText (FirmwareVersionToString (newFirmware))},
        {L"hidActionSuccess", GetHIDActionSuccess (action, status)},
        {L"firmwareActionSuccess", GetFirmwareActionSuccess (action, status)},
    };
    return reportTemplate.GetResult (variables, result);
}

void ReportHIDConversion (const Protection2::CodeMeter::HardwareID& hardwareID,
                          const FirmwareVersion& originalFirmware, const FirmwareVersion& newFirmware,
                          HIDAction action, int32_t status, const std::wstring& hotfixVersion,
                          ReportOutbox* outbox)
{
    if (outbox == nullptr && LogError ("outbox == nullptr", __FILE__, __LINE__, "StickwellTool::ReportHIDConversion"))
        return;
    std::wstring body;
    // Without a complete body nothing reaches the outbox, so no partial report can be kept or
    // sent.
    if (!GetHIDConversionReport (hardwareID, originalFirmware, newFirmware, action, status, hotfixVersion, &body))
        return;
    // The outcome is in the log; an undelivered report changes nothing for
    // the caller, it waits in the outbox.
    outbox->SendReport (HardwareIDToWString (hardwareID), body);
}

bool CheckInternetConnection ()
{
    // The empty body makes this a GET. The call blocks until the exchange ends, and an answer with
    // a status other than 200 also counts as no connection.
    return SendHTTPRequest (GetActivityAPIURL () + L"/api/HealthCheck", std::wstring ());
}

}
