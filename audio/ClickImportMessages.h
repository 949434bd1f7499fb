#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

/** Every text the click import reports, written once so the tests compare
    against what the user reads. `name` is the file's name or what the caller
    calls its stream. */
namespace Larkspur::ClickImportMessages
{
inline juce::String missingFile (const juce::String& path) { return "The file '" + path + "' does not exist"; }

inline juce::String notAFile (const juce::String& path) { return "'" + path + "' is a folder, not an audio file"; }

inline juce::String cannotOpen (const juce::String& path, const juce::String& reason)
{
    return "The file '" + path + "' cannot be opened: " + reason;
}

inline juce::String emptyFile (const juce::String& name) { return "The file '" + name + "' is empty"; }

inline juce::String notAudio (const juce::String& name, const juce::String& formatList)
{
    return "The file '" + name + "' is not an audio file this program can read (" + formatList + ")";
}

inline juce::String noAudio (const juce::String& name) { return "The file '" + name + "' contains no audio"; }

inline juce::String truncated (const juce::String& name)
{
    return "The file '" + name + "' ends before its audio data does; it may be truncated or damaged";
}

inline juce::String decodeFailed (const juce::String& name)
{
    return "The audio in the file '" + name + "' could not be decoded";
}

/** Reading stopped at the limit: the audio, if there is any, lies further in. */
inline juce::String noAudioWithinLimit (const juce::String& name, const juce::String& formatList, int megabytes)
{
    return "The file '" + name + "' holds no audio this program can read (" + formatList + ") within its first " +
           juce::String (megabytes) + " MB";
}

inline juce::String unsupportedSampleRate (const juce::String& name, double rate, int lowest, int highest)
{
    const auto rateText =
        rate == std::floor (rate) && std::abs (rate) < 1.0e15 ? juce::String ((juce::int64) rate) : juce::String (rate);
    return "The file '" + name + "' has a sample rate of " + rateText + " Hz; only rates from " + juce::String (lowest) +
           " Hz to " + juce::String (highest) + " Hz can be converted";
}

inline juce::String tooManyChannels (const juce::String& name, int channels, int most)
{
    return "The file '" + name + "' has " + juce::String (channels) + " channels; at most " + juce::String (most) +
           " can be mixed";
}
} // namespace Larkspur::ClickImportMessages
