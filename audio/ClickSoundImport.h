#pragma once

#include "audio/ClickSound.h"

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** What reading an audio file into a click sound produced.

    On success `sound` holds the click and the other fields describe the
    source and what the fit did to it; on failure `error` holds one text for
    the user and `sound` is silent. */
struct ClickSoundImportResult
{
    bool ok = false;
    juce::String error;
    ClickSound sound{};

    // The source as its header describes it.
    juce::String formatName; // JUCE's name: "WAV file", "AIFF file", "FLAC file"
    int sourceChannels = 0;
    double sourceSampleRate = 0.0;
    int sourceBitsPerSample = 0;
    bool sourceIsFloat = false;
    juce::int64 sourceLengthSamples = 0; // per channel

    // The fit to clickSampleCount samples at clickSampleRate.
    juce::int64 convertedLengthSamples = 0; // the source's length at the click rate
    juce::int64 trimmedSamples = 0;         // cut from the end
    int paddedSamples = 0;                  // silence added at the end
    /** Samples beyond full scale, set to the nearest 16-bit value. +1.0
        itself is full scale and becomes 32767 without counting. */
    int clippedSamples = 0;
    /** Source samples that were not numbers (a float file's NaN or infinity),
        read as silence. */
    int invalidSourceSamples = 0;

    /** One line for people: source, conversion and fit, clipping. */
    juce::String describe() const;
};

/** The limits the import keeps to. */
struct ClickSoundImportLimits
{
    static constexpr int lowestSampleRate = 1000;
    static constexpr int highestSampleRate = 768000;
    static constexpr int mostChannels = 64;
    /** No byte past this point of the file is read: far more than the
        audio needed for one click at the highest rate with the most
        channels, plus metadata, and well short of what a whole long
        recording or a stream without end would cost. */
    static constexpr int readLimitMegabytes = 64;
};

/** Reads a WAV, AIFF or FLAC file (FLAC where the build has it; chosen by
    its content, not its name),
    mixes its channels to mono (their mean), converts it to clickSampleRate
    with a band-limited filter, keeps the first clickSampleCount samples or
    pads with silence, and rounds to 16 bits. Only the part of the file the
    click needs is decoded; a file that ends within that part, before the
    length its header gives, is refused rather than read as silence. The
    messages name a file by its path when it cannot be opened, by its name
    when its content is wrong. */
ClickSoundImportResult importClickSound (const juce::File& file);

/** The same from a stream that can seek; `nameForMessages` is what the
    messages call it. Reads from the stream's current position. */
ClickSoundImportResult importClickSound (juce::InputStream& stream, const juce::String& nameForMessages);

/** The same from bytes in memory (a fuzzer's input, a test's file). */
ClickSoundImportResult importClickSound (const juce::MemoryBlock& bytes, const juce::String& nameForMessages);

/** The short names of the formats the import reads, from the readers it
    registers, in the order it tries them: "WAV", "AIFF" and, where the build
    has a FLAC decoder, "FLAC". */
juce::StringArray clickImportFormatNames();

/** The same for messages and help texts: "WAV, AIFF or FLAC". */
juce::String clickImportFormatList();
} // namespace Larkspur
