// The wide/UTF-8 conversions behind the log, paths and arguments.
// Properties, for arbitrary bytes: widening keeps one unit per byte of the
// same value; the log's byte-wise UTF-8 equals the tool's UTF-8 of the
// widened text and an encoder written here on its own; Utf8ToWide followed
// by NativeFromWide gives the bytes back (paths and arguments survive);
// valid UTF-8 also survives Utf8ToWide and WideToUtf8.
// For arbitrary wide text: WideToUtf8 always gives valid UTF-8, and decoding
// it gives the text with surrogate pairs joined and every unit that is no
// character (lone surrogate, beyond U+10FFFF) replaced by U+FFFD.
#include "FuzzSupport.h"

#include "Base/TextConversion.h"

namespace
{

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool IsValidUtf8 (const std::string& text, std::u32string* codePoints)
{
    for (size_t i = 0; i < text.size ();)
    {
        const unsigned char lead = static_cast<unsigned char> (text[i]);
        size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size ())
            return false;
        char32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k)
        {
            const unsigned char next = static_cast<unsigned char> (text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < minimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        if (codePoints != nullptr)
            codePoints->push_back (codePoint);
        i += length;
    }
    return true;
}

// What a wide text means as characters.
std::u32string CodePointsOf (const std::wstring& text)
{
    std::u32string codePoints;
    for (size_t i = 0; i < text.size (); ++i)
    {
        char32_t unit = static_cast<char32_t> (static_cast<std::make_unsigned_t<wchar_t>> (text[i]));
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size ())
        {
            const char32_t low = static_cast<char32_t> (static_cast<std::make_unsigned_t<wchar_t>> (text[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                codePoints.push_back (0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        const bool character = unit <= 0x10FFFF && !(unit >= 0xD800 && unit <= 0xDFFF);
        codePoints.push_back (character ? unit : 0xFFFD);
    }
    return codePoints;
}

}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string bytes (reinterpret_cast<const char*> (data), size);

    const std::wstring widened = StickwellTool::WidenBytes (bytes);
    FUZZ_CHECK (widened.size () == bytes.size ());
    for (size_t i = 0; i < bytes.size (); ++i)
        FUZZ_CHECK (static_cast<uint32_t> (widened[i]) == static_cast<unsigned char> (bytes[i]));

    std::string appended = "prefix";
    StickwellTool::AppendWidenedBytesAsUtf8 (bytes, &appended);
    FUZZ_CHECK (appended == "prefix" + StickwellFuzz::WidenedBytesAsUtf8 (bytes));
    FUZZ_CHECK (StickwellTool::WideToUtf8 (widened) == StickwellFuzz::WidenedBytesAsUtf8 (bytes));

    const std::wstring decoded = StickwellTool::Utf8ToWide (bytes);
    FUZZ_CHECK (StickwellTool::NativeFromWide (decoded) == bytes);
    std::u32string codePoints;
    if (IsValidUtf8 (bytes, &codePoints))
    {
        FUZZ_CHECK (StickwellTool::WideToUtf8 (decoded) == bytes);
        FUZZ_CHECK (CodePointsOf (decoded) == codePoints);
    }

    FuzzedDataProvider provider (data, size);
    const std::wstring wide = StickwellFuzz::ConsumeWide (&provider, size);
    const std::string utf8 = StickwellTool::WideToUtf8 (wide);
    std::u32string written;
    FUZZ_CHECK (IsValidUtf8 (utf8, &written));
    FUZZ_CHECK (written == CodePointsOf (wide));
    FUZZ_CHECK (CodePointsOf (StickwellTool::Utf8ToWide (utf8)) == written);
    return 0;
}
