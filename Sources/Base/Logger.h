#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace StickwellTool
{

// The run's log file: one per run, every line exactly the caller's text in
// UTF-8, handed to the system as soon as it is complete. While the stream is
// not open every write is dropped. Every call takes the logger's lock: on
// Windows the console's control handler writes from a thread of its own.
//
// A child's output arrives in pieces that need not end a line. While its
// last line is still open, a line of the tool's own (Write, WriteLine,
// WriteNarrowLine with any text) begins on a line of its own instead of
// being glued to it; the child's next piece goes on after it. An empty
// WriteLine only ends the child's open line: that is how the runner closes
// a child's output.
class Logger
{
public:
    static Logger& GetInstance ();

    virtual ~Logger ();

    // Sets the log up for the run; defined with the log file's folder and
    // name (LogFile.cpp), which need the platform services above the logger.
    void Open ();
    void Write (const std::wstring& text);
    void WriteLine (const std::wstring& text);
    // Writes narrow bytes as one line, each byte widened to one character,
    // without building a wide copy first (a child's output may be large).
    void WriteNarrowLine (std::string_view bytes);
    // A piece of a child's output: narrow bytes as above, without a line end
    // of the logger's, handed to the system at once, so that the output
    // reaches the log as it arrives.
    void WriteNarrow (std::string_view bytes);
    void Close ();

    Logger (const Logger&) = delete;
    Logger& operator= (const Logger&) = delete;

private:
    Logger () = default;
    void FlushLine ();
    void AppendNarrow (std::string_view bytes);
    // Ends the child's open line before a text of the tool's own.
    void BeginOwnText (bool empty);

    std::mutex streamMutex;
    std::ofstream stream;
    // The child's output has written a line that is not ended yet.
    bool childLineOpen = false;
};

std::wstring GetProgramBaseName ();
std::wstring GetProgramName ();

// "ERROR: <condition>; in file <file>:<line>, function: <function>"
std::wstring FormatErrorText (const char* condition, const char* file, int line, const char* function);

// The error reporters return true so that a failed check and its report form
// one condition: if (x == nullptr && LogError ("x == nullptr", ...)) return false;
bool LogError (const char* condition, const char* file, int line, const char* function);
bool LogErrorDetail (const std::wstring& detail, const char* condition, const char* file, int line,
                     const char* function);
// For failed runtime calls and refused handles: the line of LogError followed
// by "; CodeMeterErrorCode: " and the runtime's last error code. Use it only
// where the runtime library is loaded, right after the failed call.
bool LogCodeMeterError (const char* condition, const char* file, int line, const char* function);

}
