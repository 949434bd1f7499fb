#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

namespace Larkspur::Cli
{
/** What a command tells its user: lines of text on stdout (warnings and
    errors on stderr), or, with --json, one JSON object on stdout at the end
    that carries the same facts, the messages and the exit code. */
class Report
{
public:
    explicit Report (bool json);

    bool isJson() const noexcept { return json; }

    /** A line for people; with --json it goes into "messages". */
    void line (const juce::String& text);

    void warning (const juce::String& text);

    /** The reason the command failed; with --json, "error". */
    void error (const juce::String& text);

    /** A fact for scripts; in text mode it is not printed. */
    void set (const juce::Identifier& key, const juce::var& value);

    /** Prints the JSON object, if any, and answers the code. */
    int finish (int exitCode);

    /** Where progress goes: stdout for text, stderr beside JSON. */
    std::FILE* progressStream() const noexcept { return json ? stderr : stdout; }

private:
    bool json;
    juce::DynamicObject::Ptr object{ new juce::DynamicObject() };
    juce::Array<juce::var> messages;
    juce::Array<juce::var> warnings;
};
} // namespace Larkspur::Cli
