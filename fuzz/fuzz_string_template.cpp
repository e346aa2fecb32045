// StringTemplate::GetResult with an arbitrary template, names and values.
// Properties that need no second implementation of the fill:
// - no variables: success, the template unchanged, nothing logged;
// - the variables work in list order: when a list succeeds, every shorter
//   prefix of it succeeds too;
// - each successful step (one more variable) leaves its placeholder exactly
//   once in the text before it and nowhere in the text after it, grows the
//   text by the value's length less the placeholder's, and putting the
//   placeholder back where the value went gives the text before (round trip);
// - a failure leaves the result empty and logs exactly the ERROR line of the
//   failed search (placeholder missing, or still there after the fill) and
//   the detail line (template text, " - ", placeholder) of the first
//   variable that failed; a success logs nothing.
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

// Occurrences that do not overlap: "%%%%%%" holds the placeholder of the
// empty name once, since filling it leaves "%%".
size_t Count (const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    for (size_t at = text.find (part); at != std::wstring::npos; at = text.find (part, at + part.size ()))
        ++count;
    return count;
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

    StickwellFuzz::LogCapture& log = StickwellFuzz::LogCapture::Get ();
    const StickwellTool::StringTemplate stringTemplate (templateText);

    // The text after each prefix of the list, as long as the prefixes succeed.
    std::wstring before = templateText;
    bool failed = false;
    std::string failedCondition;
    std::wstring failedPlaceholder;
    for (size_t length = 0; length <= variables.size (); ++length)
    {
        const std::vector<StickwellTool::TemplateVariable> prefix (variables.begin (),
                                                                   variables.begin () + static_cast<ptrdiff_t> (length));
        std::wstring result = L"left over";
        const bool ok = stringTemplate.GetResult (prefix, &result);
        if (length == 0)
        {
            FUZZ_CHECK (ok);
            FUZZ_CHECK (result == templateText);
            continue;
        }
        FUZZ_CHECK (!(ok && failed));
        if (!ok)
        {
            if (!failed)
            {
                // The first variable that fails: its placeholder was missing
                // from the text before it, or is still there after the fill.
                failed = true;
                failedPlaceholder = Placeholder (variables[length - 1].first);
                failedCondition = Count (before, failedPlaceholder) == 0 ? "findPos == std::wstring::npos"
                                                                         : "work.find (variable) != std::wstring::npos";
            }
            FUZZ_CHECK (result.empty ());
            log.ExpectError (failedCondition, "StickwellTool::StringTemplate::GetResult");
            log.Expect (StickwellTool::WideToUtf8 (L"\t" + templateText + L" - " + failedPlaceholder + L"\n"));
            continue;
        }

        const auto& [name, value] = variables[length - 1];
        const std::wstring placeholder = Placeholder (name);
        FUZZ_CHECK (Count (before, placeholder) == 1);
        FUZZ_CHECK (Count (result, placeholder) == 0);
        FUZZ_CHECK (result.size () == before.size () + value.size () - placeholder.size ());
        const size_t at = before.find (placeholder);
        std::wstring back = result;
        back.replace (at, value.size (), placeholder);
        FUZZ_CHECK (back == before);
        before = result;
    }
    log.EndInput (data, size);
    return 0;
}
