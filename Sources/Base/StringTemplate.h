#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace StickwellTool
{

// Opens and closes a placeholder: "%%" + name + "%%". Fixed for the whole run.
inline constexpr std::wstring_view TemplateDelimiter = L"%%";

// A variable of a template: the name first, the value second.
using TemplateVariable = std::pair<std::wstring, std::wstring>;

// A text with %%name%% placeholders, filled strictly: every variable given
// must stand in the text exactly once. There is no escaping, no default and
// no check for placeholders that no variable names (they stay as they are).
class StringTemplate
{
public:
    explicit StringTemplate (const std::wstring& templateText);
    virtual ~StringTemplate ();
    StringTemplate (const StringTemplate&) = delete;
    StringTemplate& operator= (const StringTemplate&) = delete;

    // Applies the variables in list order, each to the text as the earlier
    // ones left it, and stores the text in *result. False after a logged
    // failure; *result is then empty.
    bool GetResult (std::vector<TemplateVariable> variables, std::wstring* result) const;

private:
    std::wstring templateText;
};

}
