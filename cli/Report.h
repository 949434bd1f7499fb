#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_core/juce_core.h>

#include <cstdio>

namespace Larkspur::Cli
{
/** What a command tells its user: lines of text on stdout and each failure
    once on stderr, or, with --json, one JSON object on stdout at the end
    that carries the same facts, the messages and the exit code. The
    object's shape is cli/larkspur-update.schema.json; its version is
    schemaVersion, raised whenever a key changes meaning or goes away. */
class Report
{
public:
    /** quiet: no progress, and in text mode no lines but failures and
        warnings; the exit code tells the rest. */
    Report (bool json, bool quiet);

    bool isJson() const noexcept { return json; }
    bool isQuiet() const noexcept { return quiet; }

    /** The command the object describes ("update", ...); null until set. */
    void setCommand (const juce::String& name);

    /** A line for people; with --json it goes into "messages". */
    void line (const juce::String& text);

    void warning (const juce::String& text);

    /** The reason the command failed: on stderr, or "error" in the object.
        A command fails for one reason, and says it once: a second call
        keeps the first. */
    void error (const juce::String& text);

    bool hasError() const noexcept { return firstError.isNotEmpty(); }

    /** A fact for scripts; in text mode it is not printed. */
    void set (const juce::Identifier& key, const juce::var& value);

    /** Prints the JSON object, if any, and answers the code. A failure that
        found no words of its own gets its code's meaning as "error". */
    int finish (int exitCode);

    /** Where progress goes: stdout for text, stderr beside JSON, nowhere
        when quiet. */
    std::FILE* progressStream() const noexcept;

    /** A version as scripts read it: { "text", "code" }, or null when the
        version is not valid (no firmware). */
    static juce::var versionValue (const FirmwareVersion& version);

    static constexpr int schemaVersion = 1;

private:
    bool json;
    bool quiet;
    juce::String firstError;
    juce::DynamicObject::Ptr object{ new juce::DynamicObject() };
    juce::Array<juce::var> messages;
    juce::Array<juce::var> warnings;
};
} // namespace Larkspur::Cli
