/*
 * Fills a stored text by replacing one placeholder per variable in a working copy. The copy
 * reaches the caller only after the last variable has succeeded, and the stored text never
 * changes, so one template can be filled repeatedly with other values.
 */
#include "Base/StringTemplate.h"

#include "Base/Logger.h"

namespace StickwellTool
{

StringTemplate::StringTemplate (const std::wstring& templateText) : templateText (templateText)
{
}

StringTemplate::~StringTemplate () = default;

bool StringTemplate::GetResult (std::vector<TemplateVariable> variables, std::wstring* result) const
{
    if (result == nullptr &&
        LogError ("result == nullptr", __FILE__, __LINE__, "StickwellTool::StringTemplate::GetResult"))
        return false;

    // Cleared first, so that every failure below leaves it empty.
    result->clear ();
    std::wstring work = templateText;
    for (const TemplateVariable& templateVariable : variables)
    {
        std::wstring variable (TemplateDelimiter);
        variable += templateVariable.first;
        variable += TemplateDelimiter;

        const size_t findPos = work.find (variable);
        if (findPos == std::wstring::npos &&
            LogErrorDetail (templateText + L" - " + variable, "findPos == std::wstring::npos", __FILE__, __LINE__,
                            "StickwellTool::StringTemplate::GetResult"))
            return false;
        // A value may contain the placeholder of a later variable, which is then filled in its
        // turn; the placeholder of an earlier variable stays as text.
        work.replace (findPos, variable.size (), templateVariable.second);

        // Searched from the start again: the placeholder may have stood twice,
        // or the value may have brought it back.
        if (work.find (variable) != std::wstring::npos &&
            LogErrorDetail (templateText + L" - " + variable, "work.find (variable) != std::wstring::npos", __FILE__,
                            __LINE__, "StickwellTool::StringTemplate::GetResult"))
            return false;
    }
    *result = std::move (work);
    return true;
}

}
