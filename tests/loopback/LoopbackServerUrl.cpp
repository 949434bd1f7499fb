/*
 * Takes the server address from the environment and returns it unchanged if its text passes a
 * strict check, or else an empty string with the reason in problem.
 */
#include "tests/loopback/LoopbackServerUrl.h"

namespace Larkspur::Testing
{
bool isLoopbackServerUrl (const juce::String& text)
{
    const juce::String prefix ("http://127.0.0.1:");

    if (! text.startsWith (prefix) || ! text.endsWithChar ('/'))
        return false;

    const auto port = text.substring (prefix.length(), text.length() - 1);

    // At most five digits keeps getIntValue from overflowing; 99999 still gets through here and is
    // stopped by the range check below.
    if (port.isEmpty() || port.length() > 5 || ! port.containsOnly ("0123456789"))
        return false;

    const auto number = port.getIntValue();
    return number >= 1 && number <= 65535;
}

juce::String loopbackServerUrl (juce::String& problem)
{
    const auto url = juce::SystemStats::getEnvironmentVariable (serverUrlVariable, {});

    if (url.isEmpty())
    {
        problem = juce::String (serverUrlVariable) + " is not set";
        return {};
    }

    if (! isLoopbackServerUrl (url))
    {
        problem = juce::String (serverUrlVariable) + " must be http://127.0.0.1:PORT/, not " + url.quoted();
        return {};
    }

    return url;
}
} // namespace Larkspur::Testing
