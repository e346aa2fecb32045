// StringTemplate::GetResult with an arbitrary template, names and values.
// Properties: the outcome and the text equal the strict rule written out here
// on its own (each placeholder, in list order, found exactly once in the text
// as the earlier variables left it); on success the length is the template's
// plus each value's minus its placeholder's; on failure the result is empty and the log holds
// exactly the ERROR line of the failed search and the detail line (template
// text, " - ", placeholder).
#include "FuzzSupport.h"

#include "Base/StringTemplate.h"
#include "Base/TextConversion.h"

namespace
{

const std::vector<std::wstring> Names = {L"x", L"y", L"serialNumber", L"", L"%", L"x%"};

std::wstring Placeholder (const std::wstring& name)
{
    return L"%%" + name + L"%%";
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider (data, size);
    std::vector<std::wstring> pieces = {L"%", L"%%", L"a", L"\n", L"\t"};
    for (const std::wstring& name : Names)
        pieces.push_back (Placeholder (name));

    const std::wstring templateText = StickwellFuzz::ConsumeWideFrom (&provider, pieces, 10);
    std::vector<StickwellTool::TemplateVariable> variables;
    const size_t count = provider.ConsumeIntegralInRange<size_t> (0, 5);
    for (size_t i = 0; i < count; ++i)
    {
        std::wstring name = provider.ConsumeBool () ? Names[provider.ConsumeIntegralInRange<size_t> (0, Names.size () - 1)]
                                                     : StickwellFuzz::ConsumeWide (&provider, 3);
        variables.emplace_back (std::move (name), StickwellFuzz::ConsumeWideFrom (&provider, pieces, 3));
    }

    // The rule, step by step.
    bool expectedOk = true;
    std::wstring expectedText = templateText;
    std::string failedCondition;
    std::wstring failedPlaceholder;
    for (const auto& [name, value] : variables)
    {
        const std::wstring placeholder = Placeholder (name);
        const size_t at = expectedText.find (placeholder);
        if (at == std::wstring::npos)
        {
            expectedOk = false;
            failedCondition = "findPos == std::wstring::npos";
            failedPlaceholder = placeholder;
            break;
        }
        expectedText = expectedText.substr (0, at) + value + expectedText.substr (at + placeholder.size ());
        if (expectedText.find (placeholder) != std::wstring::npos)
        {
            expectedOk = false;
            failedCondition = "work.find (variable) != std::wstring::npos";
            failedPlaceholder = placeholder;
            break;
        }
    }

    StickwellFuzz::LogCapture& log = StickwellFuzz::LogCapture::Get ();
    std::wstring result = L"left over";
    const StickwellTool::StringTemplate stringTemplate (templateText);
    const bool ok = stringTemplate.GetResult (variables, &result);

    FUZZ_CHECK (ok == expectedOk);
    if (ok)
    {
        FUZZ_CHECK (result == expectedText);
        size_t length = templateText.size ();
        for (const auto& [name, value] : variables)
            length = length + value.size () - Placeholder (name).size ();
        FUZZ_CHECK (result.size () == length);
    }
    else
    {
        FUZZ_CHECK (result.empty ());
        log.ExpectError (failedCondition, "StickwellTool::StringTemplate::GetResult");
        log.Expect (StickwellTool::WideToUtf8 (L"\t" + templateText + L" - " + failedPlaceholder + L"\n"));
    }
    log.EndInput (data, size);
    return 0;
}
