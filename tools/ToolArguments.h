#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur
{
/** Exit codes shared by the maker tools. */
enum ToolExitCode : int
{
    exitSuccess = 0,
    exitFailure = 1, ///< the request was understood but could not be carried out
    exitUsage = 2,   ///< bad command line
};

/** Walks a command line ("--option value" pairs and flags) and collects the
    first error, so a tool can parse everything and then report once. */
class ToolArguments
{
public:
    explicit ToolArguments (juce::StringArray arguments);

    bool atEnd() const noexcept { return position >= args.size(); }

    /** The next argument, advancing past it. */
    juce::String next();

    /** The value following the option just read; records an error when
        there is none. */
    juce::String valueFor (const juce::String& option);

    /** Decimal or 0x-prefixed hexadecimal, at most maxValue; records an error
        otherwise and answers 0. */
    uint64_t numberFor (const juce::String& option, uint64_t maxValue);

    void fail (const juce::String& message);
    bool hasError() const noexcept { return error.isNotEmpty(); }
    const juce::String& getError() const noexcept { return error; }

    /** Parses text as a number the way numberFor does; false when it is not one. */
    static bool parseNumber (const juce::String& text, uint64_t maxValue, uint64_t& result);

private:
    juce::StringArray args;
    int position = 0;
    juce::String error;
};
} // namespace Larkspur
