#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

// A property that does not hold ends the run as a crash, so that libFuzzer
// keeps the input that broke it.
#define FUZZ_CHECK(condition)                                                                                    \
    do                                                                                                           \
    {                                                                                                            \
        if (!(condition))                                                                                        \
        {                                                                                                        \
            std::fprintf (stderr, "property does not hold: %s (%s:%d)\n", #condition, __FILE__, __LINE__);      \
            std::abort ();                                                                                       \
        }                                                                                                        \
    } while (false)

namespace StickwellFuzz
{

// A wide text of arbitrary 16-bit units (surrogates, pairs and all), with a
// unit beyond 16 bits now and then where wchar_t holds one.
std::wstring ConsumeWide (FuzzedDataProvider* provider, size_t maxUnits);

// A wide text that is mostly made of the given pieces (option names,
// placeholders, quotes...), so that the fuzzer reaches the interesting paths
// early; the rest is arbitrary.
std::wstring ConsumeWideFrom (FuzzedDataProvider* provider, const std::vector<std::wstring>& pieces,
                              size_t maxPieces);

// The UTF-8 a log line holds for text that was widened byte by byte: each
// byte is one code point. Written here on its own, apart from the tool's
// conversion, so that the two check each other.
std::string WidenedBytesAsUtf8 (const std::string& bytes);

// The process log, opened in a temporary profile folder, checked against
// what the fuzz target expects it to hold. The log is only read back when it
// is closed, so expectations are collected over a batch of inputs and
// checked when the batch is full and at exit; a mismatch names the input
// that wrote the wrong bytes.
class LogCapture
{
public:
    static LogCapture& Get ();

    // Exact bytes of the log (UTF-8, line feeds included).
    void Expect (const std::string& bytes);
    // One ERROR line of the given condition and function, from any source
    // line, followed by suffix (for the runtime's error code) and a line feed.
    void ExpectError (const std::string& condition, const std::string& function, const std::string& suffix = "");
    // Ends the expectations of one input.
    void EndInput (const uint8_t* data, size_t size);
    // Reads the log back and compares; starts a new log.
    void Verify ();

private:
    LogCapture ();

    struct Expectation
    {
        bool errorLine = false;
        std::string bytes;  // exact bytes, or the condition of an ERROR line
        std::string function;
        std::string suffix;
    };
    struct Input
    {
        std::vector<uint8_t> data;
        std::vector<Expectation> expectations;
    };

    [[noreturn]] void Fail (const Input& input, const std::string& why, const std::string& logRest);

    std::string home;
    std::vector<Input> inputs;
    Input current;
    size_t pendingBytes = 0;
};

}
