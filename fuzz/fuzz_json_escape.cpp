// JSON escaping of report values, alone and inside the whole report.
// Properties: the escaped text, put between quotes, is a JSON string (parsed
// here by a strict reader of its own) whose value is the input, unit for
// unit, and holds no control character; a report built for an arbitrary
// hotfix text and stick is a JSON document with the keys in order, whose
// "HotFixVersion" reads back as the hotfix version and whose two success
// values are booleans.
#include "FuzzSupport.h"

#include "Activity/ActivityReport.h"
#include "Activity/JsonText.h"
#include "CodeMeter/CodeMeterUtils.h"

namespace
{

// A strict JSON reader (RFC 8259) over wide text, enough to take a report
// apart: objects keep their keys in order; \uXXXX gives that one unit.
struct JsonValue
{
    // A value starts as Null and ReadValue sets no kind for the word null, so a value handed to
    // the reader has to be a fresh one.
    enum class Kind
    {
        Null,
        Boolean,
        Number,
        String,
        Array,
        Object
    } kind = Kind::Null;
    // Means something only when kind is Boolean; it stays false for the other kinds, so check kind
    // first.
    bool boolean = false;
    // The decoded characters of a String, or the digits of a Number exactly as they stood in the
    // source.
    std::wstring text;
    std::vector<std::wstring> keys;  // of an object, in order; values beside them
    std::vector<JsonValue> members;
    std::vector<JsonValue> items;
};

// Recursive descent over one text with a single cursor that only moves forward. After a failed
// read the cursor stays where it stopped and the value may be half filled, so a false result ends
// the use of both.
class JsonReader
{
public:
    explicit JsonReader (const std::wstring& text) : text (text)
    {
    }

    // Succeeds only if one value, with blanks around it, uses up the whole text; anything left
    // over, as in "{} x", is a failure.
    bool ReadDocument (JsonValue* value)
    {
        SkipBlanks ();
        if (!ReadValue (value, 0))
            return false;
        SkipBlanks ();
        return at == text.size ();
    }

    // Decodes from the opening quote to the first unescaped closing quote and stops there; what
    // follows is left to the caller.
    bool ReadString (std::wstring* value)
    {
        if (!Take (L'"'))
            return false;
        value->clear ();
        while (at < text.size ())
        {
            const wchar_t character = text[at++];
            if (character == L'"')
                return true;
            // The cast makes a negative wchar_t, possible where the type is signed, a large number
            // instead of a control character.
            if (static_cast<uint32_t> (character) < 0x20)
                return false;
            if (character != L'\\')
            {
                value->push_back (character);
                continue;
            }
            if (at >= text.size ())
                return false;
            const wchar_t escaped = text[at++];
            switch (escaped)
            {
            case L'"':
            case L'\\':
            case L'/':
                value->push_back (escaped);
                break;
            case L'b':
                value->push_back (L'\b');
                break;
            case L'f':
                value->push_back (L'\f');
                break;
            case L'n':
                value->push_back (L'\n');
                break;
            case L'r':
                value->push_back (L'\r');
                break;
            case L't':
                value->push_back (L'\t');
                break;
            case L'u':
            {
                // All four digits must be there before the loop reads them without a further
                // bounds check.
                if (at + 4 > text.size ())
                    return false;
                // Each digit shifts the earlier ones up by four bits: for 0041 the unit goes 0, 0,
                // 4, 0x41, which is "A".
                uint32_t unit = 0;
                for (int k = 0; k < 4; ++k)
                {
                    const wchar_t digit = text[at++];
                    unit <<= 4;
                    if (digit >= L'0' && digit <= L'9')
                        unit |= static_cast<uint32_t> (digit - L'0');
                    else if (digit >= L'a' && digit <= L'f')
                        unit |= static_cast<uint32_t> (digit - L'a' + 10);
                    else if (digit >= L'A' && digit <= L'F')
                        unit |= static_cast<uint32_t> (digit - L'A' + 10);
                    else
                        return false;
                }
                value->push_back (static_cast<wchar_t> (unit));
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }

private:
    void SkipBlanks ()
    {
        while (at < text.size () && (text[at] == L' ' || text[at] == L'\t' || text[at] == L'\n' || text[at] == L'\r'))
            ++at;
    }

    // Moves the cursor only on a match, so callers can try one character after another at the same
    // place.
    bool Take (wchar_t character)
    {
        if (at < text.size () && text[at] == character)
        {
            ++at;
            return true;
        }
        return false;
    }

    // Does not look at what follows the word. In "truex" the "x" stays unread and fails the
    // caller's test for a comma, a closing bracket or the end of the text.
    bool TakeWord (const wchar_t* word)
    {
        const std::wstring_view expected (word);
        if (text.compare (at, expected.size (), expected) != 0)
            return false;
        at += expected.size ();
        return true;
    }

    // Expects the cursor on the value's first character, blanks already skipped, and leaves it
    // just behind the value. The first character picks the kind; what fits nothing else is tried
    // as a number.
    bool ReadValue (JsonValue* value, int depth)
    {
        // The outermost value has depth 0 and each nesting adds one. The limit keeps a deeply
        // nested text from exhausting the stack.
        if (depth > 64 || at >= text.size ())
            return false;
        const wchar_t first = text[at];
        if (first == L'"')
        {
            value->kind = JsonValue::Kind::String;
            return ReadString (&value->text);
        }
        if (first == L'{')
        {
            value->kind = JsonValue::Kind::Object;
            ++at;
            SkipBlanks ();
            // The empty object is accepted only here. After a comma the loop insists on another
            // key, so {"a":1,} is refused.
            if (Take (L'}'))
                return true;
            for (;;)
            {
                std::wstring key;
                JsonValue member;
                SkipBlanks ();
                if (!ReadString (&key))
                    return false;
                SkipBlanks ();
                if (!Take (L':'))
                    return false;
                SkipBlanks ();
                if (!ReadValue (&member, depth + 1))
                    return false;
                // Key and value are added together and only once both were read, so keys[i] always
                // belongs to members[i]. Duplicate keys are kept.
                value->keys.push_back (std::move (key));
                value->members.push_back (std::move (member));
                SkipBlanks ();
                if (Take (L'}'))
                    return true;
                if (!Take (L','))
                    return false;
            }
        }
        if (first == L'[')
        {
            value->kind = JsonValue::Kind::Array;
            ++at;
            SkipBlanks ();
            // As with objects, only an empty array may close at once; in [1,] the bracket after
            // the comma is read as a value and fails.
            if (Take (L']'))
                return true;
            for (;;)
            {
                JsonValue item;
                SkipBlanks ();
                if (!ReadValue (&item, depth + 1))
                    return false;
                value->items.push_back (std::move (item));
                SkipBlanks ();
                if (Take (L']'))
                    return true;
                if (!Take (L','))
                    return false;
            }
        }
        if (TakeWord (L"true") || TakeWord (L"false"))
        {
            value->kind = JsonValue::Kind::Boolean;
            // Both words end in "e", so the letter before it decides: "u" in true, "s" in false.
            value->boolean = text[at - 1] == L'e' && text[at - 2] == L'u';
            return true;
        }
        if (TakeWord (L"null"))
            return true;
        // Numbers: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        value->kind = JsonValue::Kind::Number;
        const size_t start = at;
        // Moves past a run of digits and returns its length, so that 0 means a required digit is
        // missing.
        auto digits = [this] {
            const size_t from = at;
            while (at < text.size () && text[at] >= L'0' && text[at] <= L'9')
                ++at;
            return at - from;
        };
        Take (L'-');
        // A leading zero is the whole integer part. For 012 the number ends after the 0, and the
        // remaining 12 makes the caller fail.
        if (Take (L'0'))
        {
        }
        else if (digits () == 0)
            return false;
        if (Take (L'.') && digits () == 0)
            return false;
        // The sign is optional, so its result is dropped and only the digit count decides: 2e-3
        // passes, 2e+ does not.
        if ((Take (L'e') || Take (L'E')) && ((void) (Take (L'+') || Take (L'-')), digits () == 0))
            return false;
        value->text = text.substr (start, at - start);
        return at > start;
    }

    // A reference, not a copy: the text must outlive the reader.
    const std::wstring& text;
    // Never passes text.size (), which TakeWord needs, as compare throws for a start beyond the
    // end.
    size_t at = 0;
};

// Gives the first member of that name, or null if there is none. The pointer leads into the object
// and is good only while that object lives unchanged.
const JsonValue* Member (const JsonValue& object, const std::wstring& key)
{
    for (size_t i = 0; i < object.keys.size (); ++i)
        if (object.keys[i] == key)
            return &object.members[i];
    return nullptr;
}

// Characters that need escaping, a text that already looks like an escape (it must come back as
// six characters, not as "A"), and pieces of template placeholders.
const std::vector<std::wstring> Pieces = {L"\"", L"\\", L"\\u0041", L"\n", L"\t", L"\x01", L"\x7f",
                                          L"MURAVANT", L"27", L"%%", L"%%hardwareID%%", L"%%osName%%"};

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The order of the Consume calls decides which bytes become which value, so reordering them
    // changes what a saved input tests.
    FuzzedDataProvider provider (data, size);

    const std::wstring text = provider.ConsumeBool () ? StickwellFuzz::ConsumeWideFrom (&provider, Pieces, 12)
                                                      : StickwellFuzz::ConsumeWide (&provider, 64);
    const std::wstring escaped = StickwellTool::EscapeJsonText (text);
    for (const wchar_t character : escaped)
        FUZZ_CHECK (static_cast<uint32_t> (character) >= 0x20 || character < 0);
    std::wstring readBack;
    // Kept in a variable because the reader only refers to it.
    const std::wstring quoted = L"\"" + escaped + L"\"";
    JsonReader reader (quoted);
    FUZZ_CHECK (reader.ReadString (&readBack));
    FUZZ_CHECK (readBack == text);

    // The whole report, for the text as the hotfix argument.
    const Protection2::CodeMeter::HardwareID hardwareID (provider.ConsumeIntegral<uint16_t> (),
                                                         provider.ConsumeIntegral<uint32_t> ());
    const StickwellTool::FirmwareVersion original {provider.ConsumeIntegral<uint8_t> (),
                                                   provider.ConsumeIntegral<uint8_t> ()};
    const StickwellTool::FirmwareVersion updated {provider.ConsumeIntegral<uint8_t> (),
                                                  provider.ConsumeIntegral<uint8_t> ()};
    const auto action = static_cast<StickwellTool::HIDAction> (provider.ConsumeIntegralInRange<int32_t> (-1, 5));
    const int32_t status = provider.ConsumeIntegralInRange<int32_t> (-1, 3);
    // The report is also built for a text with "%%", so a crash there still shows; only the result
    // goes unchecked.
    std::wstring body;
    const bool built =
        StickwellTool::GetHIDConversionReport (hardwareID, original, updated, action, status, text, &body);
    // Only a placeholder in the hotfix text can spoil the template.
    if (text.find (L"%%") != std::wstring::npos)
        return 0;
    FUZZ_CHECK (built);
    JsonValue document;
    JsonReader bodyReader (body);
    FUZZ_CHECK (bodyReader.ReadDocument (&document));
    // Exactly two members, and both names found below, leave no room for any other key.
    FUZZ_CHECK (document.kind == JsonValue::Kind::Object && document.members.size () == 2);
    const JsonValue* key = Member (document, L"Key");
    const JsonValue* value = Member (document, L"Value");
    FUZZ_CHECK (key != nullptr && key->text == L"HIDConversion");
    FUZZ_CHECK (value != nullptr && value->kind == JsonValue::Kind::Object);
    const std::vector<std::wstring> keys = {L"OS",          L"Converter",       L"HotFixType",
                                            L"HotFixVersion", L"DriverVersion", L"KeyNumber",
                                            L"OriginalVersion", L"ProgrammedVersion", L"ConversionSuccess",
                                            L"FWUpdate"};
    // The sizes must agree before the loop, which indexes the report's keys by the expected count.
    FUZZ_CHECK (value->members.size () == keys.size ());
    for (size_t i = 0; i < keys.size (); ++i)
        FUZZ_CHECK (value->keys[i] == keys[i]);
    // The loop has shown each of these keys to be present, so Member cannot return null from here
    // on.
    FUZZ_CHECK (Member (*value, L"HotFixVersion")->text == StickwellTool::GetHotfixVersion (text));
    FUZZ_CHECK (Member (*value, L"HotFixType")->text == StickwellTool::GetHotfixType (text));
    FUZZ_CHECK (Member (*value, L"KeyNumber")->text == StickwellTool::HardwareIDToWString (hardwareID));
    FUZZ_CHECK (Member (*value, L"ConversionSuccess")->kind == JsonValue::Kind::Boolean);
    FUZZ_CHECK (Member (*value, L"FWUpdate")->kind == JsonValue::Kind::Boolean);
    // The tool gives success as text, so it is compared with "true" to get a boolean. The kind was
    // checked first because a value of another kind would also read as false.
    FUZZ_CHECK (Member (*value, L"ConversionSuccess")->boolean ==
                (StickwellTool::GetHIDActionSuccess (action, status) == L"true"));
    return 0;
}
