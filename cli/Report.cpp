#include "cli/Report.h"

#include "cli/Terminal.h"

namespace Larkspur::Cli
{
Report::Report (bool wantsJson) : json (wantsJson) {}

void Report::line (const juce::String& text)
{
    if (json)
        messages.add (text);
    else
        Terminal::writeLine (stdout, text);
}

void Report::warning (const juce::String& text)
{
    if (json)
        warnings.add (text);
    else
        Terminal::writeLine (stderr, "Warning: " + text);
}

void Report::error (const juce::String& text)
{
    if (json)
        object->setProperty ("error", text);
    else
        Terminal::writeLine (stderr, "Error: " + text);
}

void Report::set (const juce::Identifier& key, const juce::var& value) { object->setProperty (key, value); }

int Report::finish (int exitCode)
{
    if (json)
    {
        object->setProperty ("exitCode", exitCode);
        object->setProperty ("messages", messages);
        object->setProperty ("warnings", warnings);
        Terminal::writeLine (stdout, juce::JSON::toString (juce::var (object.get()), true));
    }

    return exitCode;
}
} // namespace Larkspur::Cli
