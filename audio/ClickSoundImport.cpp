#include "audio/ClickSoundImport.h"

#include "audio/BandLimitedResampler.h"
#include "audio/ClickImportMessages.h"
#include "audio/ReadLimitedStream.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace Larkspur
{
namespace
{
constexpr juce::int64 readLimitBytes = (juce::int64) ClickSoundImportLimits::readLimitMegabytes * 1024 * 1024;
constexpr int readBlockSamples = 8192;

// JUCE hands fixed-point samples over at 32-bit full scale; a 16-bit sample
// s arrives as s * 65536, so dividing by 2^31 and multiplying by 2^15 gives s
// back exactly.
constexpr double fixedPointFullScale = 2147483648.0;
constexpr double outputFullScale = 32768.0;

ClickSoundImportResult failure (const juce::String& message)
{
    ClickSoundImportResult result;
    result.error = message;
    return result;
}

void registerFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
#if JUCE_USE_FLAC
    formats.registerFormat (new juce::FlacAudioFormat(), false);
#endif
}

/** Whether the reader met the end of the file before the samples it was
    asked for, which JUCE's readers answer with silence.

    WAV and AIFF readers ask the stream for exactly the bytes of the samples
    wanted, so a short read while reading samples means the file ends early.
    FLAC's decoder reads ahead in blocks and meets the end of a complete file
    in a short read too; but it asks whether the stream has ended only when
    it needs bytes past the end, and JUCE asks it for no sample past the
    length in the file's header, so a decoder left at the end means the audio
    or the metadata before it is cut short. (JUCE's scan for the length of a
    FLAC file that does not give it goes to the end too, and then rewinds.) */
bool endedBeforeItsAudio (const juce::AudioFormatReader& reader, const ReadLimitedStream::Record& record)
{
    const auto exactReads = reader.getFormatName() == juce::WavAudioFormat().getFormatName() ||
                            reader.getFormatName() == juce::AiffAudioFormat().getFormatName();
    return exactReads ? record.shortRead : record.atEnd;
}

double sampleValue (int raw, bool isFloat, int& invalidCount)
{
    if (! isFloat)
        return raw / fixedPointFullScale;

    float value;
    static_assert (sizeof (value) == sizeof (raw));
    std::memcpy (&value, &raw, sizeof (value));

    if (! std::isfinite (value))
    {
        ++invalidCount;
        return 0.0;
    }

    return (double) value;
}

/** The mean of all channels for the first `count` samples. */
bool readMono (juce::AudioFormatReader& reader, juce::int64 count, std::vector<double>& mono, int& invalidCount)
{
    const auto channels = (int) reader.numChannels;
    std::vector<int> storage ((size_t) channels * readBlockSamples);
    std::vector<int*> pointers ((size_t) channels);

    for (int c = 0; c < channels; ++c)
        pointers[(size_t) c] = storage.data() + (size_t) c * readBlockSamples;

    mono.assign ((size_t) count, 0.0);

    for (juce::int64 start = 0; start < count; start += readBlockSamples)
    {
        const auto n = (int) juce::jmin ((juce::int64) readBlockSamples, count - start);

        if (! reader.read (pointers.data(), channels, start, n, false))
            return false;

        for (int i = 0; i < n; ++i)
        {
            double sum = 0.0;

            for (int c = 0; c < channels; ++c)
                sum += sampleValue (pointers[(size_t) c][i], reader.usesFloatingPointData, invalidCount);

            mono[(size_t) (start + i)] = sum / channels;
        }
    }

    return true;
}

/** Rounds to the nearest 16-bit value; beyond full scale it clips. */
int16_t toSixteenBit (double value, int& clippedCount)
{
    const auto scaled = std::round (juce::jlimit (-2.0, 2.0, value) * outputFullScale);

    if (scaled > outputFullScale || scaled < -outputFullScale)
        ++clippedCount;

    return (int16_t) juce::jlimit (-outputFullScale, outputFullScale - 1.0, scaled);
}

juce::int64 lengthAtClickRate (juce::int64 sourceLength, double sourceRate)
{
    if (sourceRate == (double) clickSampleRate)
        return sourceLength;

    // The small allowance keeps a length that is a whole number of output
    // samples from growing by one through rounding. A header may claim a
    // length no int64 holds at the new rate.
    const auto length = std::ceil ((double) sourceLength * clickSampleRate / sourceRate - 1.0e-6);
    return (juce::int64) juce::jmin (length, 4.0e18);
}
} // namespace

juce::StringArray clickImportFormatNames()
{
    juce::AudioFormatManager formats;
    registerFormats (formats);

    // JUCE names them "WAV file", "AIFF file", "FLAC file".
    const juce::String suffix (" file");
    juce::StringArray names;

    for (const auto* format : formats)
    {
        const auto name = format->getFormatName();
        names.add (name.endsWith (suffix) ? name.dropLastCharacters (suffix.length()) : name);
    }

    return names;
}

juce::String clickImportFormatList()
{
    auto names = clickImportFormatNames();

    if (names.size() < 2)
        return names.joinIntoString ({});

    const auto last = names[names.size() - 1];
    names.remove (names.size() - 1);
    return names.joinIntoString (", ") + " or " + last;
}

ClickSoundImportResult importClickSound (const juce::File& file)
{
    const auto path = file.getFullPathName();

    if (file.isDirectory())
        return failure (ClickImportMessages::notAFile (path));

    if (! file.existsAsFile())
        return failure (ClickImportMessages::missingFile (path));

    juce::FileInputStream stream (file);

    if (stream.failedToOpen())
        return failure (ClickImportMessages::cannotOpen (path, stream.getStatus().getErrorMessage()));

    return importClickSound (stream, file.getFileName());
}

ClickSoundImportResult importClickSound (const juce::MemoryBlock& bytes, const juce::String& name)
{
    juce::MemoryInputStream stream (bytes, false);
    return importClickSound (stream, name);
}

ClickSoundImportResult importClickSound (juce::InputStream& stream, const juce::String& name)
{
    if (stream.getTotalLength() == 0 || stream.isExhausted())
        return failure (ClickImportMessages::emptyFile (name));

    juce::AudioFormatManager formats;
    registerFormats (formats);

    ReadLimitedStream::Record record;
    std::unique_ptr<juce::AudioFormatReader> reader (
        formats.createReaderFor (std::make_unique<ReadLimitedStream> (stream, readLimitBytes, record)));

    const auto tooFarIn = [&]
    {
        return failure (
            ClickImportMessages::noAudioWithinLimit (name, clickImportFormatList(), ClickSoundImportLimits::readLimitMegabytes));
    };

    if (reader == nullptr)
        return record.limitReached ? tooFarIn() : failure (ClickImportMessages::notAudio (name, clickImportFormatList()));

    ClickSoundImportResult result;
    result.formatName = reader->getFormatName();
    result.sourceChannels = (int) reader->numChannels;
    result.sourceSampleRate = reader->sampleRate;
    result.sourceBitsPerSample = (int) reader->bitsPerSample;
    result.sourceIsFloat = reader->usesFloatingPointData;
    result.sourceLengthSamples = juce::jmax ((juce::int64) 0, reader->lengthInSamples);

    if (reader->numChannels > (unsigned int) ClickSoundImportLimits::mostChannels)
        return failure (ClickImportMessages::tooManyChannels (name, result.sourceChannels, ClickSoundImportLimits::mostChannels));

    if (! (reader->sampleRate >= ClickSoundImportLimits::lowestSampleRate &&
           reader->sampleRate <= ClickSoundImportLimits::highestSampleRate))
        return failure (ClickImportMessages::unsupportedSampleRate (
            name, reader->sampleRate, ClickSoundImportLimits::lowestSampleRate, ClickSoundImportLimits::highestSampleRate));

    if (result.sourceLengthSamples == 0 || reader->numChannels == 0)
        return record.limitReached ? tooFarIn() : failure (ClickImportMessages::noAudio (name));

    const BandLimitedResampler resampler (reader->sampleRate, clickSampleRate);
    result.convertedLengthSamples = lengthAtClickRate (result.sourceLengthSamples, reader->sampleRate);
    const auto outputLength = (int) juce::jmin (result.convertedLengthSamples, (juce::int64) clickSampleCount);
    const auto samplesToRead = juce::jmin (result.sourceLengthSamples, resampler.sourceSamplesNeeded (outputLength));

    record.limitReached = false;
    record.shortRead = false;
    std::vector<double> mono;

    if (! readMono (*reader, samplesToRead, mono, result.invalidSourceSamples))
        return failure (ClickImportMessages::decodeFailed (name));

    if (record.limitReached)
        return tooFarIn();

    if (endedBeforeItsAudio (*reader, record))
        return failure (ClickImportMessages::truncated (name));

    const auto converted = resampler.process (mono, outputLength);

    for (int n = 0; n < outputLength; ++n)
        result.sound[(size_t) n] = toSixteenBit (converted[(size_t) n], result.clippedSamples);

    result.trimmedSamples = juce::jmax ((juce::int64) 0, result.convertedLengthSamples - clickSampleCount);
    result.paddedSamples = clickSampleCount - outputLength;
    result.ok = true;
    return result;
}

juce::String ClickSoundImportResult::describe() const
{
    if (! ok)
        return error;

    const auto seconds = [] (juce::int64 samples, double rate) { return juce::String ((double) samples / rate, 3) + " s"; };

    juce::String text;
    text << formatName << ", " << sourceChannels << (sourceChannels == 1 ? " channel, " : " channels, ")
         << juce::String (sourceSampleRate, 0) << " Hz, " << sourceBitsPerSample << "-bit" << (sourceIsFloat ? " float" : "")
         << ", " << seconds (sourceLengthSamples, sourceSampleRate) << "; mono at " << clickSampleRate << " Hz";

    if (trimmedSamples > 0)
        text << ", the last " << seconds (trimmedSamples, clickSampleRate) << " cut off";
    else if (paddedSamples > 0)
        text << ", " << seconds (paddedSamples, clickSampleRate) << " of silence added";

    text << "; "
         << (clippedSamples == 0
                 ? juce::String ("no sample clipped")
                 : juce::String (clippedSamples) + (clippedSamples == 1 ? " sample clipped" : " samples clipped"));

    if (invalidSourceSamples > 0)
        text << "; " << invalidSourceSamples << (invalidSourceSamples == 1 ? " invalid sample" : " invalid samples")
             << " read as silence";

    return text;
}
} // namespace Larkspur
