/*
 * Steps through a tool's arguments and turns option values into text or numbers. One cursor, moved
 * only by reading, and one error slot are shared by the methods, so a caller's loop can test both
 * and report once.
 */
#include "tools/ToolArguments.h"

namespace Larkspur
{
ToolArguments::ToolArguments (juce::StringArray arguments) : args (std::move (arguments)) {}

juce::String ToolArguments::next() { return atEnd() ? juce::String() : args[position++]; }

juce::String ToolArguments::valueFor (const juce::String& option)
{
    if (atEnd())
    {
        fail (option + " needs a value");
        return {};
    }

    return next();
}

uint64_t ToolArguments::numberFor (const juce::String& option, uint64_t maxValue)
{
    const auto text = valueFor (option);
    uint64_t value = 0;

    // After an earlier error the text is not parsed; a failed parse leaves value at 0.
    if (! hasError() && ! parseNumber (text, maxValue, value))
        fail (option + ": '" + text + "' is not a number from 0 to " + juce::String (maxValue));

    return value;
}

void ToolArguments::fail (const juce::String& message)
{
    if (error.isEmpty())
        error = message;
}

bool ToolArguments::parseNumber (const juce::String& text, uint64_t maxValue, uint64_t& result)
{
    const bool hex = text.startsWithIgnoreCase ("0x");
    const auto digits = hex ? text.substring (2) : text;
    const auto base = hex ? 16u : 10u;

    // Refuses signs, spaces and a bare "0x".
    if (digits.isEmpty() || ! digits.containsOnly (hex ? "0123456789abcdefABCDEF" : "0123456789"))
        return false;

    uint64_t value = 0;

    for (auto c : digits)
    {
        const auto digit = static_cast<uint64_t> (juce::CharacterFunctions::getHexDigitValue (c));

        // Tested before multiplying, so value cannot wrap: with maxValue 65535, 6553 may be
        // followed by 5 (65530 / 10 is 6553) but not by 6 (65529 / 10 is 6552).
        if (digit > maxValue || value > (maxValue - digit) / base)
            return false;

        value = value * base + digit;
    }

    result = value;
    return true;
}
} // namespace Larkspur
