/*
 * Sends what a command says to stdout and stderr at once, or, for JSON, gathers it in members
 * until finish prints a single object. finish therefore comes last, once the exit code is known.
 * Quiet drops progress in both modes, but lines only in text mode.
 */
#include "cli/Report.h"

#include "cli/ExitCode.h"
#include "cli/Terminal.h"

namespace Larkspur::Cli
{
Report::Report (bool wantsJson, bool wantsQuiet) : json (wantsJson), quiet (wantsQuiet)
{
    object->setProperty ("command", juce::var());
}

void Report::setCommand (const juce::String& name) { object->setProperty ("command", name); }

void Report::line (const juce::String& text)
{
    if (json)
        messages.add (text);
    else if (! quiet)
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
    // hasError looks only for text in firstError, so an empty reason counts as none and leaves
    // finish free to supply one.
    if (hasError() || text.isEmpty())
        return;

    firstError = text;

    if (! json)
        Terminal::writeLine (stderr, "Error: " + text);
}

void Report::set (const juce::Identifier& key, const juce::var& value) { object->setProperty (key, value); }

int Report::finish (int exitCode)
{
    if (exitCode != exitOk && exitCode != exitNothingToDo && ! hasError())
        error (exitCodeMeaning (exitCode));

    if (json)
    {
        // Fixed keys first, so a person reading the object finds them on top.
        juce::DynamicObject::Ptr out (new juce::DynamicObject());
        out->setProperty ("schemaVersion", schemaVersion);
        out->setProperty ("command", object->getProperty ("command"));
        out->setProperty ("exitCode", exitCode);
        out->setProperty ("error", hasError() ? juce::var (firstError) : juce::var());

        // Skipping keys already present keeps a fact from overriding a fixed key, and command from
        // being handled twice.
        for (const auto& property : object->getProperties())
            if (! out->hasProperty (property.name))
                out->setProperty (property.name, property.value);

        out->setProperty ("messages", messages);
        out->setProperty ("warnings", warnings);
        // The true asks JUCE for the whole object on one line.
        Terminal::writeLine (stdout, juce::JSON::toString (juce::var (out.get()), true));
    }

    return exitCode;
}

std::FILE* Report::progressStream() const noexcept
{
    if (quiet)
        return nullptr;

    // With JSON, stdout has to carry nothing but the object, or a script could not parse it.
    return json ? stderr : stdout;
}

juce::var Report::versionValue (const FirmwareVersion& version)
{
    if (! version.isValid())
        return {};

    // The object is reference-counted: the returned var takes it over and frees it with the last
    // reference.
    auto* value = new juce::DynamicObject();
    value->setProperty ("text", version.getText());
    value->setProperty ("code", static_cast<int> (version.getCode()));
    return juce::var (value);
}
} // namespace Larkspur::Cli
