#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** Command line of the catalogue server. */
struct ServeOptions
{
    bool help = false;
    juce::File root;
    int port = 0;
    juce::String basePath{ "/" };
    bool verbose = false;

    /** Parses the arguments after the program name; error is set on a bad
        command line. */
    static ServeOptions parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();

    static constexpr int maxPort = 65535;
};
} // namespace Larkspur
