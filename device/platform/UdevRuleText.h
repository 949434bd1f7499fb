#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Larkspur::UdevRuleText
{
/** One key/value pair of a rule line: KEY{attribute} op "value". */
struct Token
{
    std::string key;
    std::string attribute;
    std::string op;
    std::string value;

    bool isMatch() const { return op == "==" || op == "!="; }
};

/** Splits a whole rule line into its key/value pairs the way udev's
    parse_line() does; nothing when udev would drop the line as malformed. */
std::optional<std::vector<Token>> tokenise (const std::string& line);

/** The lines udev makes of a rule file: comment lines skipped, a line ending
    in a backslash joined with the next (a comment between them is skipped
    too), and a continuation cut off by the end of the file dropped. */
std::vector<std::string> ruleLines (const std::string& content);

/** udev's string match: '|' separates alternatives, each a case-sensitive
    shell glob. */
bool valueMatches (const std::string& pattern, const std::string& text);
} // namespace Larkspur::UdevRuleText
