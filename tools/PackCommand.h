#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** The firmware packer: writes a firmware file from its parts (model,
    version, initialisation vector, encrypted page data) with every checksum
    computed, into a file or straight into a catalogue folder under the name
    the firmware server publishes it at. Options for deliberately broken
    files exist for testing updaters. */
class PackCommand
{
public:
    struct Outcome
    {
        int exitCode = 0;
        juce::String output; ///< for stdout
        juce::String errors; ///< for stderr
    };

    /** Runs with the arguments after the program name. */
    static Outcome run (const juce::StringArray& arguments);

    static juce::String usage();
};
} // namespace Larkspur
