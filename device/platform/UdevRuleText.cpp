/*
 * Reads udev rule text in steps a caller can chain: ruleLines() turns file content into logical
 * lines, tokenise() splits one line into key, attribute, operator and value, and valueMatches()
 * tests a text against a value's pattern. Nothing is kept between calls. A line that does not
 * parse gives nullopt as a whole, not the tokens read so far.
 */
#include "device/platform/UdevRuleText.h"

#include <juce_core/juce_core.h>

#include <sstream>

#if JUCE_LINUX
#include <fnmatch.h>
#endif

namespace Larkspur::UdevRuleText
{
namespace
{
constexpr const char* whitespace = " \t\n\r";
} // namespace

std::optional<std::vector<Token>> tokenise (const std::string& line)
{
    std::vector<Token> tokens;
    size_t pos = 0;

    for (;;)
    {
        // Commas count as blanks between tokens; an empty line gives an empty list, not nullopt.
        pos = line.find_first_not_of (std::string (whitespace) + ",", pos);

        if (pos == std::string::npos)
            return tokens;

        Token token;
        auto keyEnd = pos;

        for (;; ++keyEnd)
        {
            if (keyEnd >= line.size())
                return std::nullopt;

            const auto c = line[keyEnd];

            if (std::string (whitespace).find (c) != std::string::npos || c == '=' || c == '{')
                break;

            // These characters end the key only directly before '=', so a lone '-' or ':' stays
            // part of it.
            if (std::string ("+-!:").find (c) != std::string::npos && keyEnd + 1 < line.size() && line[keyEnd + 1] == '=')
                break;
        }

        token.key = line.substr (pos, keyEnd - pos);
        pos = keyEnd;

        if (line[pos] == '{')
        {
            const auto close = line.find ('}', pos);

            if (close == std::string::npos)
                return std::nullopt;

            token.attribute = line.substr (pos + 1, close - pos - 1);
            pos = close + 1;
        }

        pos = line.find_first_not_of (whitespace, pos);

        if (pos == std::string::npos)
            return std::nullopt;

        // The first match wins, so "==" must come before "="; otherwise the second '=' would stand
        // where the quote is expected.
        for (const char* op : { "==", "!=", "+=", "-=", ":=", "=" })
        {
            if (line.compare (pos, std::char_traits<char>::length (op), op) == 0)
            {
                token.op = op;
                break;
            }
        }

        if (token.op.empty())
            return std::nullopt;

        pos = line.find_first_not_of (whitespace, pos + token.op.size());

        if (pos == std::string::npos)
            return std::nullopt;

        // A value is double-quoted; e"..." takes C escapes, a plain one only \".
        if (line[pos] == 'e')
            ++pos;

        if (pos >= line.size() || line[pos] != '"')
            return std::nullopt;

        for (++pos;; ++pos)
        {
            if (pos >= line.size())
                return std::nullopt;

            if (line[pos] == '"')
                break;

            // The character after a backslash skips the quote test above, so an escaped quote does
            // not end the value.
            if (line[pos] == '\\' && pos + 1 < line.size())
                ++pos;

            token.value += line[pos];
        }

        ++pos;
        tokens.push_back (std::move (token));
    }
}

bool valueMatches (const std::string& pattern, const std::string& text)
{
    size_t start = 0;

    for (;;)
    {
        // Alternatives are tried left to right: "usb|tty" matches "tty" on the second pass, and
        // "usb|" also matches an empty text.
        const auto bar = pattern.find ('|', start);
        const auto alternative = pattern.substr (start, bar == std::string::npos ? std::string::npos : bar - start);

#if JUCE_LINUX
        if (fnmatch (alternative.c_str(), text.c_str(), 0) == 0)
            return true;
#else
        if (alternative.empty() ? text.empty() : juce::String (alternative).matchesWildcard (juce::String (text), false))
            return true;
#endif

        if (bar == std::string::npos)
            return false;

        start = bar + 1;
    }
}

std::vector<std::string> ruleLines (const std::string& content)
{
    std::vector<std::string> lines;
    std::istringstream stream (content);
    std::string raw;
    std::optional<std::string> continuation;

    while (std::getline (stream, raw))
    {
        // getline leaves the CR of a CRLF line end, which would hide a trailing backslash.
        if (! raw.empty() && raw.back() == '\r')
            raw.pop_back();

        const auto start = raw.find_first_not_of (whitespace);
        auto line = start == std::string::npos ? std::string() : raw.substr (start);

        // Skipped before the joining, so a comment between continued lines does not break them,
        // and a backslash ending a comment continues nothing.
        if (! line.empty() && line.front() == '#')
            continue;

        if (continuation)
            line = *continuation + line;

        if (! line.empty() && line.back() == '\\')
        {
            line.pop_back();
            continuation = line;
            continue;
        }

        // A blank line also gets here and ends a continuation, whose text is then added as it
        // stands.
        continuation.reset();

        if (! line.empty())
            lines.push_back (line);
    }

    return lines;
}

} // namespace Larkspur::UdevRuleText
