#include "Base/Logger.h"

#include "Base/TextConversion.h"
#include "codemeter-access/CodeMeterAPI.h"

namespace StickwellTool
{

Logger& Logger::GetInstance ()
{
    static Logger instance;
    return instance;
}

Logger::~Logger ()
{
    Close ();
}

void Logger::BeginOwnText (bool empty)
{
    if (childLineOpen && !empty)
        stream << '\n';
    childLineOpen = false;
}

void Logger::Write (const std::wstring& text)
{
    const std::lock_guard<std::mutex> guard (streamMutex);
    if (!stream.is_open () || text.empty ())
        return;
    BeginOwnText (false);
    stream << WideToUtf8 (text);
}

void Logger::WriteLine (const std::wstring& text)
{
    const std::lock_guard<std::mutex> guard (streamMutex);
    if (!stream.is_open ())
        return;
    BeginOwnText (text.empty ());
    stream << WideToUtf8 (text) << '\n';
    FlushLine ();
}

void Logger::WriteNarrowLine (std::string_view bytes)
{
    const std::lock_guard<std::mutex> guard (streamMutex);
    if (!stream.is_open ())
        return;
    BeginOwnText (bytes.empty ());
    AppendNarrow (bytes);
    stream << '\n';
    FlushLine ();
}

void Logger::WriteNarrow (std::string_view bytes)
{
    const std::lock_guard<std::mutex> guard (streamMutex);
    if (!stream.is_open () || bytes.empty ())
        return;
    AppendNarrow (bytes);
    childLineOpen = bytes.back () != '\n';
    FlushLine ();
}

void Logger::AppendNarrow (std::string_view bytes)
{
    // In slices, so that memory stays bounded by a slice, not the text. An
    // all-ASCII slice is its own UTF-8 and goes to the stream as it is.
    // (scripts/bench, 256 MiB of output: converted whole, peak memory was 2x
    // the output instead of 1x and the capture took about 15x cat, not 3x.)
    constexpr size_t sliceSize = 256 * 1024;
    std::string utf8;
    for (size_t offset = 0; offset < bytes.size (); offset += sliceSize)
    {
        const std::string_view slice = bytes.substr (offset, sliceSize);
        if (CountLeadingAscii (slice) == slice.size ())
        {
            stream.write (slice.data (), static_cast<std::streamsize> (slice.size ()));
            continue;
        }
        utf8.clear ();
        AppendWidenedBytesAsUtf8 (slice, &utf8);
        stream.write (utf8.data (), static_cast<std::streamsize> (utf8.size ()));
    }
}

void Logger::FlushLine ()
{
    // Handed to the system at once, so that a run killed at any point (a
    // deployment system's time limit, taskkill /f) leaves every line it
    // wrote; the system writes it to disk in its own time.
    stream.flush ();
}

void Logger::Close ()
{
    const std::lock_guard<std::mutex> guard (streamMutex);
    if (stream.is_open ())
        stream.close ();
}

std::wstring GetProgramBaseName ()
{
    return L"KVStickwell";
}

std::wstring GetProgramName ()
{
    return GetProgramBaseName () + L"Tool";
}

std::wstring FormatErrorText (const char* condition, const char* file, int line, const char* function)
{
    std::string text = "ERROR: ";
    text += condition != nullptr ? condition : "";
    text += "; in file ";
    text += file != nullptr ? file : "";
    text += ":";
    text += std::to_string (line);
    text += ", function: ";
    text += function != nullptr ? function : "";
    return WidenBytes (text);
}

bool LogError (const char* condition, const char* file, int line, const char* function)
{
    Logger::GetInstance ().WriteLine (FormatErrorText (condition, file, line, function));
    return true;
}

bool LogErrorDetail (const std::wstring& detail, const char* condition, const char* file, int line,
                     const char* function)
{
    Logger& logger = Logger::GetInstance ();
    logger.WriteLine (FormatErrorText (condition, file, line, function));
    logger.WriteLine (L"\t" + detail);
    return true;
}

bool LogCodeMeterError (const char* condition, const char* file, int line, const char* function)
{
    Logger::GetInstance ().WriteLine (FormatErrorText (condition, file, line, function) + L"; CodeMeterErrorCode: " +
                                      std::to_wstring (CodeMeterAPI::CmGetLastErrorCode ()));
    return true;
}

}
