/*
 * Turns the text of a state file into a State and changes single stick settings in that text.
 * ParseState strips comments, splits lines into words and hands them to ParseLine, which fills the
 * State and passes a stick's key=value words to ParseStickSetting. Sticks are stored in a vector,
 * with an index from packed mask and serial to position that FindStick uses. SetStickValue edits
 * the text alone, so a State parsed earlier does not show the change.
 */
#include "SimState.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>
#include <utility>

namespace WibuCmSim
{

namespace
{

// Stores the message and returns false, so that a caller can report and leave in one expression.
// The error pointer must not be null.
bool Fail (std::string* error, const std::string& text)
{
    *error = text;
    return false;
}

// Reads the whole text as one number, in base 16 after 0x and otherwise in base 10, and checks it
// against the range of Number. "0x40" gives 64, "12x" fails because characters are left over, and
// "70000" fails for a uint16_t. After a failure the result may already have been written, as with
// the 12 of "12x", so callers must go by the return value.
template <typename Number>
bool ParseNumber (const std::string& text, Number* result)
{
    int base = 10;
    size_t start = 0;
    if (text.size () > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        start = 2;
    }
    const char* first = text.data () + start;
    const char* last = text.data () + text.size ();
    if (first == last)
        return false;
    auto [end, error] = std::from_chars (first, last, *result, base);
    return error == std::errc () && end == last;
}

// The parts are two separate numbers, not a decimal fraction: "4.5" and "4.05" both give major 4
// and minor 5. Each part must fit in 8 bits, so "4.256" fails, as does a second dot, which would
// be left over in the minor part.
bool ParseVersion (const std::string& text, uint8_t* major, uint8_t* minor)
{
    const size_t dot = text.find ('.');
    return dot != std::string::npos && ParseNumber (text.substr (0, dot), major) &&
           ParseNumber (text.substr (dot + 1), minor);
}

std::vector<std::string> SplitWords (const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream stream (line);
    for (std::string word; stream >> word;)
        words.push_back (word);
    return words;
}

std::vector<std::string> SplitList (const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size ())
    {
        // The min turns "no more commas" into the end of the text, so start then becomes size + 1
        // and the loop ends. Empty items are dropped: "a,,b" gives "a" and "b".
        const size_t comma = std::min (text.find (',', start), text.size ());
        if (comma > start)
            items.push_back (text.substr (start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The line without its comment.
std::string StripComment (const std::string& line)
{
    return line.substr (0, line.find ('#'));
}

// Applies one key=value word to the stick and returns false for an unknown key or a bad value. The
// stick may be partly changed by then, so the caller has to discard it.
bool ParseStickSetting (const std::string& key, const std::string& value, Stick* stick)
{
    if (key == "firmware")
        return ParseVersion (value, &stick->firmwareMajor, &stick->firmwareMinor);
    if (key == "update")
    {
        stick->hasUpdate = ParseVersion (value, &stick->updateMajor, &stick->updateMinor);
        return stick->hasUpdate;
    }
    if (key == "status")
        return ParseNumber (value, &stick->status);
    if (key == "exit-firmware")
        return ParseNumber (value, &stick->exitFirmware);
    if (key == "exit-hid")
        return ParseNumber (value, &stick->exitHID);
    if (key == "firmcodes")
    {
        // A repeated firmcodes word replaces the earlier list, whereas repeated fail words add up,
        // since they only switch flags on.
        stick->firmCodes.clear ();
        for (const auto& item : SplitList (value))
        {
            uint32_t firmCode = 0;
            if (!ParseNumber (item, &firmCode))
                return false;
            stick->firmCodes.push_back (firmCode);
        }
        return true;
    }
    if (key == "fail")
    {
        for (const auto& item : SplitList (value))
        {
            if (item == "access")
                stick->failAccess = true;
            else if (item == "boxinfo")
                stick->failBoxInfo = true;
            else if (item == "status")
                stick->failStatus = true;
            else
                return false;
        }
        return true;
    }
    return false;
}

// Needs at least one word. A known keyword with the wrong number of words matches no branch and
// ends as an unknown setting. Values stored before an error is met stay in the state, such as the
// failure switches ahead of an unknown one.
bool ParseLine (const std::vector<std::string>& words, State* state, std::string* error)
{
    const std::string& keyword = words[0];
    if (keyword == "runtime" && words.size () == 2)
    {
        std::istringstream parts (words[1]);
        std::string part;
        for (auto& number : state->runtimeVersion)
            if (!std::getline (parts, part, '.') || !ParseNumber (part, &number))
                return Fail (error, "runtime needs four numbers joined by '.'");
        return true;
    }
    // Fail runs only when the number did not parse, and its false then becomes the result.
    if (keyword == "last-error" && words.size () == 2)
        return ParseNumber (words[1], &state->lastError) || Fail (error, "last-error needs a number");
    if (keyword == "extra-boxes" && words.size () == 2)
        return ParseNumber (words[1], &state->extraBoxes) || Fail (error, "extra-boxes needs a number");
    if (keyword == "box-count" && words.size () == 2)
    {
        state->hasBoxCount = ParseNumber (words[1], &state->boxCount);
        return state->hasBoxCount || Fail (error, "box-count needs a number");
    }
    if (keyword == "cmu32-output" && words.size () == 2)
        return ParseNumber (words[1], &state->cmu32Output) || Fail (error, "cmu32-output needs a number");
    if (keyword == "cmu32-linger" && words.size () == 2)
        return ParseNumber (words[1], &state->cmu32LingerMs) || Fail (error, "cmu32-linger needs a number");
    if (keyword == "cmu32-delay" && words.size () == 2)
        return ParseNumber (words[1], &state->cmu32DelayMs) || Fail (error, "cmu32-delay needs a number");
    if (keyword == "fail" && words.size () >= 2)
    {
        for (size_t index = 1; index < words.size (); ++index)
        {
            for (const auto& item : SplitList (words[index]))
            {
                if (item == "subsystem")
                    state->failSubSystem = true;
                else if (item == "version")
                    state->failVersion = true;
                else if (item == "boxes")
                    state->failBoxes = true;
                else
                    return Fail (error, "unknown failure switch '" + item + "'");
            }
        }
        return true;
    }
    if (keyword == "stick" && words.size () >= 2)
    {
        // Filled on the side and added only after all its settings have parsed, so a bad word
        // leaves no half-read stick in the state.
        Stick stick;
        if (!ParseHardwareID (words[1], &stick.mask, &stick.serial))
            return Fail (error, "stick needs mask-serial");
        // The first line for a stick wins; a second one is reported and not merged.
        if (FindStick (*state, stick.mask, stick.serial) != nullptr)
            return Fail (error, "stick " + words[1] + " given twice");
        for (size_t index = 2; index < words.size (); ++index)
        {
            // Split at the first equals sign: "status=0x40" gives the key "status" and the value
            // "0x40".
            const size_t equals = words[index].find ('=');
            if (equals == std::string::npos ||
                !ParseStickSetting (words[index].substr (0, equals), words[index].substr (equals + 1), &stick))
                return Fail (error, "bad stick setting '" + words[index] + "'");
        }
        // The size before push_back is the position the stick is about to get. Positions stay
        // valid when the vector grows, which pointers to its elements would not.
        state->stickIndex.emplace (StickKey (stick.mask, stick.serial), state->sticks.size ());
        state->sticks.push_back (std::move (stick));
        return true;
    }
    return Fail (error, "unknown setting '" + keyword + "'");
}

}

// A bad line does not stop the reading: its message is collected if errors is not null, and the
// lines after it still count. Empty text gives a State with its default values.
State ParseState (const std::string& text, std::vector<std::string>* errors)
{
    State state;
    std::istringstream stream (text);
    size_t lineNumber = 0;
    for (std::string line; std::getline (stream, line);)
    {
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // place in the text.
        ++lineNumber;
        const auto words = SplitWords (StripComment (line));
        if (words.empty ())
            continue;
        std::string error;
        if (!ParseLine (words, &state, &error) && errors != nullptr)
            errors->push_back ("line " + std::to_string (lineNumber) + ": " + error);
    }
    return state;
}

uint64_t StickKey (uint16_t mask, uint32_t serial)
{
    // The mask fills the bits above the 32 of the serial, so different pairs never share a key:
    // mask 2 and serial 5 give 8589934597. It is widened first because a shift by 32 would be too
    // far for an int.
    return (static_cast<uint64_t> (mask) << 32) | serial;
}

const Stick* FindStick (const State& state, uint16_t mask, uint32_t serial)
{
    const auto found = state.stickIndex.find (StickKey (mask, serial));
    // The pointer leads into state.sticks, so it must not be used after the State is gone or
    // another stick was added.
    return found == state.stickIndex.end () ? nullptr : &state.sticks[found->second];
}

bool ParseHardwareID (const std::string& text, uint16_t* mask, uint32_t* serial)
{
    // The first dash separates the parts, so "3-1234" gives mask 3 and serial 1234, while
    // "3-12-34" fails on the serial. The mask may already be written when the serial fails.
    const size_t dash = text.find ('-');
    return dash != std::string::npos && ParseNumber (text.substr (0, dash), mask) &&
           ParseNumber (text.substr (dash + 1), serial);
}

// Sets one key on the line of the stick and leaves the text untouched if there is no such line.
// With key "firmware" and value "4.20", "stick 3-100 firmware=4.10 # old" becomes "stick 3-100
// firmware=4.20 # old". On that line, runs of blanks between words shrink to one.
bool SetStickValue (std::string* text, const std::string& id, const std::string& key, const std::string& value)
{
    uint16_t mask = 0;
    uint32_t serial = 0;
    if (!ParseHardwareID (id, &mask, &serial))
        return false;
    std::string result;
    bool found = false;
    std::istringstream stream (*text);
    for (std::string line; std::getline (stream, line);)
    {
        const size_t commentStart = std::min (line.find ('#'), line.size ());
        auto words = SplitWords (line.substr (0, commentStart));
        uint16_t lineMask = 0;
        uint32_t lineSerial = 0;
        // Compared as numbers, so an id written in hexadecimal on the line matches its decimal
        // form. Only the first matching line is changed, the same one that ParseLine keeps.
        if (!found && words.size () >= 2 && words[0] == "stick" && ParseHardwareID (words[1], &lineMask, &lineSerial) &&
            lineMask == mask && lineSerial == serial)
        {
            found = true;
            std::string rebuilt;
            bool replaced = false;
            for (auto& word : words)
            {
                // The equals sign belongs to the prefix, so that a key does not match a longer one
                // that starts with it. Each repeat of the key is replaced, as the parser would let
                // a later one override the first.
                if (word.rfind (key + "=", 0) == 0)
                {
                    word = key + "=" + value;
                    replaced = true;
                }
                rebuilt += (rebuilt.empty () ? "" : " ") + word;
            }
            if (!replaced)
                rebuilt += " " + key + "=" + value;
            // Appended piece by piece: GCC 12 at -O3 misreads " " + substr as
            // an overlapping copy (-Wrestrict).
            if (commentStart < line.size ())
                rebuilt.append (" ").append (line, commentStart);
            line = rebuilt;
        }
        // getline removed the line's end, so it is put back; a last line without one gains it.
        result += line + "\n";
    }
    if (found)
        *text = result;
    return found;
}

}
