/*
 * Draws texts from the fuzzer's bytes and checks the tool's log against what a target predicts.
 * Expect and ExpectError fill current, EndInput stores it with the input's bytes, and a full batch
 * or the exit handler runs Verify, which closes the log, reads it back and moves one cursor
 * through it. Expectations must therefore be given in the order in which the tool writes the
 * lines, and EndInput must be called before those of the next input begin.
 */
#include "FuzzSupport.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Base/Logger.h"

namespace StickwellFuzz
{

std::wstring ConsumeWide (FuzzedDataProvider* provider, size_t maxUnits)
{
    std::wstring text;
    const size_t units = provider->ConsumeIntegralInRange<size_t> (0, maxUnits);
    // Stops when the data runs out; otherwise the rest of the drawn length would be filled with
    // zero units.
    for (size_t i = 0; i < units && provider->remaining_bytes () > 0; ++i)
    {
        // For example, 0x12FF has the low byte 0xFF and is replaced where wchar_t is wide enough,
        // while 0x12FE is kept. The 31-bit mask keeps the new value from turning negative in a
        // signed wchar_t.
        uint32_t unit = provider->ConsumeIntegral<uint16_t> ();
        // One unit in 256 reaches beyond 16 bits (and beyond U+10FFFF).
        if constexpr (sizeof (wchar_t) >= 4)
            if ((unit & 0xFF) == 0xFF)
                unit = provider->ConsumeIntegral<uint32_t> () & 0x7FFFFFFF;
        text.push_back (static_cast<wchar_t> (unit));
    }
    return text;
}

std::wstring ConsumeWideFrom (FuzzedDataProvider* provider, const std::vector<std::wstring>& pieces,
                              size_t maxPieces)
{
    std::wstring text;
    const size_t count = provider->ConsumeIntegralInRange<size_t> (0, maxPieces);
    for (size_t i = 0; i < count && provider->remaining_bytes () > 0; ++i)
    {
        // The range includes pieces.size () itself, which stands for up to 4 arbitrary units, so
        // an empty list works too.
        const size_t choice = provider->ConsumeIntegralInRange<size_t> (0, pieces.size ());
        if (choice < pieces.size ())
            text += pieces[choice];
        else
            text += ConsumeWide (provider, 4);
    }
    return text;
}

std::string WidenedBytesAsUtf8 (const std::string& bytes)
{
    std::string out;
    for (const char byte : bytes)
    {
        const unsigned char value = static_cast<unsigned char> (byte);
        if (value < 0x80)
        {
            out.push_back (static_cast<char> (value));
        }
        else
        {
            // Values from 0x80 to 0xFF take exactly two bytes: 0xE9 becomes 0xC3 0xA9.
            out.push_back (static_cast<char> (0xC0 | (value >> 6)));
            out.push_back (static_cast<char> (0x80 | (value & 0x3F)));
        }
    }
    return out;
}

LogCapture& LogCapture::Get ()
{
    static LogCapture capture;
    // Registered after the capture's own destructor, so that it runs first:
    // what the last batch wrote is checked when the fuzzer ends (also after a
    // single input given on the command line).
    static const bool checkedAtExit = std::atexit ([] {
        LogCapture& last = Get ();
        last.Verify ();
        std::filesystem::remove_all (last.home);
    }) == 0;
    (void) checkedAtExit;
    return capture;
}

LogCapture::LogCapture ()
{
    char pattern[] = "/tmp/stickwell-fuzz-XXXXXX";
    if (mkdtemp (pattern) == nullptr)
    {
        std::perror ("mkdtemp");
        std::abort ();
    }
    home = pattern;
    // Must come before Open, because the log's folder lies under HOME.
    setenv ("HOME", home.c_str (), 1);
    StickwellTool::Logger::GetInstance ().Open ();
}

void LogCapture::Expect (const std::string& bytes)
{
    current.expectations.push_back ({false, bytes, {}, {}});
    pendingBytes += bytes.size ();
}

void LogCapture::ExpectError (const std::string& condition, const std::string& function, const std::string& suffix)
{
    current.expectations.push_back ({true, condition, function, suffix});
    // The 100 is a rough allowance for the fixed text and the source location; the sum only
    // decides when a batch is full.
    pendingBytes += condition.size () + function.size () + 100;
}

void LogCapture::EndInput (const uint8_t* data, size_t size)
{
    current.data.assign (data, data + size);
    inputs.push_back (std::move (current));
    // A moved-from Input has no defined content, so the next input starts from a fresh one.
    current = Input ();
    constexpr size_t batchInputs = 512;
    constexpr size_t batchBytes = 8 * 1024 * 1024;
    // Whichever limit is reached first ends the batch, which bounds both the memory held and the
    // log to read back.
    if (inputs.size () >= batchInputs || pendingBytes >= batchBytes)
        Verify ();
}

void LogCapture::Fail (const Input& input, const std::string& why, const std::string& logRest)
{
    std::fprintf (stderr, "log does not hold what the input should have written: %s\n", why.c_str ());
    std::fprintf (stderr, "log from there: %.300s\n", logRest.c_str ());
    std::fprintf (stderr, "input (%zu bytes):", input.data.size ());
    for (const uint8_t byte : input.data)
        std::fprintf (stderr, " %02x", byte);
    std::fprintf (stderr, "\n");
    std::ofstream ("log-mismatch-input", std::ios::binary)
        .write (reinterpret_cast<const char*> (input.data.data ()), static_cast<std::streamsize> (input.data.size ()));
    // A normal exit would run the handler registered in Get, which would call Verify again on the
    // same batch.
    std::_Exit (1);
}

void LogCapture::Verify ()
{
    StickwellTool::Logger& logger = StickwellTool::Logger::GetInstance ();
    logger.Close ();

    const std::filesystem::path folder = std::filesystem::path (home) / "KESTRAVOND" / "KVStickwell";
    std::string log;
    std::error_code error;
    // With the error code, a missing folder gives an empty log instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator (folder, error))
    {
        std::ifstream file (entry.path (), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf ();
        log += content.str ();
        // Removed so that the next batch reads only its own lines.
        std::filesystem::remove (entry.path ());
    }

    // Everything before this position has been matched, so a missing, extra or swapped line shows
    // up at the first difference.
    size_t at = 0;
    for (const Input& input : inputs)
    {
        for (const Expectation& expectation : input.expectations)
        {
            if (!expectation.errorLine)
            {
                if (log.compare (at, expectation.bytes.size (), expectation.bytes) != 0)
                    Fail (input, "expected '" + expectation.bytes.substr (0, 300) + "'", log.substr (at, 300));
                at += expectation.bytes.size ();
                continue;
            }
            const std::string head = "ERROR: " + expectation.bytes + "; in file ";
            const size_t end = log.find ('\n', at);
            const std::string tail = ", function: " + expectation.function + expectation.suffix;
            // The length is tested before the tail is compared: head and tail may not overlap, and
            // end - tail.size () cannot fall before the line's start.
            if (end == std::string::npos || log.compare (at, head.size (), head) != 0 || end - at < head.size () + tail.size () ||
                log.compare (end - tail.size (), tail.size (), tail) != 0)
                Fail (input, "expected the ERROR line of '" + expectation.bytes + "'", log.substr (at, 300));
            at = end + 1;
        }
    }
    if (at != log.size ())
        Fail (inputs.empty () ? current : inputs.back (), "the log holds more than expected", log.substr (at, 300));

    inputs.clear ();
    pendingBytes = 0;
    // Reopened last, so that the next input has a log to write to.
    logger.Open ();
}

}
