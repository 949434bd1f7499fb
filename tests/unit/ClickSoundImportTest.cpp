/*
 * Checks the import that turns an audio file into a click of 4096 mono 16-bit samples at 48000 Hz.
 * Most tests make a signal with the shared fixtures, have JUCE write it as WAV, AIFF or FLAC,
 * import it, and then compare samples exactly or fit a sine to them. The import is entered in
 * three ways: from a memory block for questions of sound, from a file on disk for failures and
 * their messages, and from a stream whose bytes are made up on demand for lengths no test could
 * store. Each test builds its own input, and the file tests each work in a folder of their own.
 */
#include "audio/ClickSoundImport.h"
#include "audio/ClickImportMessages.h"
#include "tests/unit/ClickAudioFixtures.h"
#include "update/FirmwareUpgrader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sys/stat.h>
#include <type_traits>

// The import fills exactly the buffer the upload sends.
static_assert (std::is_same_v<Larkspur::ClickSound, Larkspur::FirmwareUpgrader::CustomClickSound>);
static_assert (Larkspur::clickSampleCount == Larkspur::FirmwareUpgrader::customClickSamples);

namespace Larkspur
{
namespace
{
using namespace Testing;
namespace Messages = ClickImportMessages;

// The second argument is the name the import uses for the data where a message needs one; a block
// in memory has no file name to take it from.
ClickSoundImportResult importBlock (const juce::MemoryBlock& file) { return importClickSound (file, "sound"); }

// Where the filter's ringing at the start and end of a sound stays out of a
// measurement: more than half its length at every rate below.
constexpr int edge = 128;

//==============================================================================
struct FormatCase
{
    const char* format;
    // Also picks the sample type for WAV: 32 is written as float, which is why the 32-bit rows
    // expect isFloat.
    int bits;
    int channels;
    double rate;
    // Samples per channel at the file's own rate, before any conversion.
    int length;
    const char* formatName;
    bool isFloat;
    // Counted at the click rate, not the file's: 44100 samples at 44100 Hz become 48000, of which
    // 4096 are kept and 43904 trimmed.
    juce::int64 trimmed;
    // Silence added, also at the click rate: 960 samples at 48000 Hz leave 4096 - 960 = 3136. No
    // row has both this and trimmed above zero, since a sound is either too long or too short.
    int padded;
};

// GoogleTest prints a row through this operator. The table has no name generator, so its tests are
// only numbered and this text tells which row failed.
std::ostream& operator<< (std::ostream& out, const FormatCase& c)
{
    return out << c.format << ' ' << c.bits << "-bit " << c.channels << "ch " << c.rate << " Hz " << c.length;
}

class ClickImportFormats : public ::testing::TestWithParam<FormatCase>
{
};

// A 1 kHz sine at half scale in every channel comes out as the same sine at
// the click rate: trimmed or padded as its length says, silent after it.
TEST_P (ClickImportFormats, ToneKeepsFrequencyAndAmplitude)
{
    const auto& c = GetParam();
    const auto result =
        importBlock (writeAudio (c.format, c.rate, c.bits, makeAudio (c.channels, c.length, sine (1000.0, c.rate, 0.5))));

    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.error, "");
    EXPECT_EQ (result.formatName, c.formatName);
    EXPECT_EQ (result.sourceChannels, c.channels);
    EXPECT_EQ (result.sourceSampleRate, c.rate);
    EXPECT_EQ (result.sourceBitsPerSample, c.bits);
    EXPECT_EQ (result.sourceIsFloat, c.isFloat);
    EXPECT_EQ (result.sourceLengthSamples, c.length);
    EXPECT_EQ (result.trimmedSamples, c.trimmed);
    EXPECT_EQ (result.paddedSamples, c.padded);
    // Undoes the fitting to the click's length: 4096 + 43904 - 0 = 48000 for a trimmed second,
    // 4096 + 0 - 3136 = 960 for a short file.
    EXPECT_EQ (result.convertedLengthSamples, clickSampleCount + c.trimmed - c.padded);
    EXPECT_EQ (result.clippedSamples, 0);

    // Where the converted sound ends and the added silence begins. With 3136 padded samples that
    // is 960, so the sine is measured over samples 128 to 831, clear of the filter's ringing at
    // both ends.
    const auto audible = clickSampleCount - c.padded;
    const auto fit = fitSine (result.sound, 1000.0, edge, audible - edge);
    // The fit finds the phase itself, so a delay would go unnoticed, but a wrong pitch would not:
    // it lands in the residual. The residual's limit of 2.0e-4 is about six and a half steps of a
    // 16-bit sample.
    EXPECT_NEAR (fit.amplitude, 0.5, 0.0025);
    EXPECT_LT (fit.residualRms, 2.0e-4);

    // Exact zeros, not merely quiet: the filter's ringing must not run on past the end of the
    // sound.
    for (int n = audible; n < clickSampleCount; ++n)
        ASSERT_EQ (result.sound[(size_t) n], 0) << "sample " << n;
}

// A converted length that is not whole is rounded: 2000 samples at 44100 Hz make 2176.87 at 48000
// Hz, counted as 2177, which leaves 4096 - 2177 = 1919 to pad. A new row's trimmed or padded count
// is worked out the same way.
INSTANTIATE_TEST_SUITE_P (Table,
                          ClickImportFormats,
                          ::testing::Values (
                              //        format  bits ch  rate    length  name         float  trimmed padded
                              FormatCase{ "wav", 16, 1, 48000, 4096, "WAV file", false, 0, 0 },
                              FormatCase{ "wav", 16, 2, 44100, 44100, "WAV file", false, 43904, 0 },
                              FormatCase{ "wav", 24, 2, 22050, 22050, "WAV file", false, 43904, 0 },
                              FormatCase{ "wav", 32, 2, 96000, 4800, "WAV file", true, 0, 1696 },
                              FormatCase{ "wav", 32, 1, 96000, 8192, "WAV file", true, 0, 0 },
                              FormatCase{ "aiff", 16, 2, 22050, 22050, "AIFF file", false, 43904, 0 },
                              FormatCase{ "aiff", 24, 1, 48000, 960, "AIFF file", false, 0, 3136 },
                              FormatCase{ "aiff", 16, 1, 44100, 2000, "AIFF file", false, 0, 1919 },
                              FormatCase{ "flac", 16, 2, 44100, 44100, "FLAC file", false, 43904, 0 },
                              FormatCase{ "flac", 24, 1, 96000, 8192, "FLAC file", false, 0, 0 },
                              FormatCase{ "flac", 16, 2, 48000, 3000, "FLAC file", false, 0, 1096 }));

// The names the help and the messages give are the formats the import reads:
// each format JUCE can write here is listed exactly when a file of it is read,
// and nothing else is listed.
TEST (ClickImport, ListedFormatsAreTheOnesRead)
{
    const auto names = clickImportFormatNames();
    const juce::StringArray writable{ "wav", "aiff", "flac" };

    for (const auto& format : writable)
    {
        const auto file = writeAudio (format, 48000, 16, makeAudio (1, 480, sine (1000.0, 48000, 0.5)));
        // Compares two truths instead of demanding success, so a format that is neither read nor
        // listed passes; being read but unlisted, or listed but unread, fails.
        EXPECT_EQ (importBlock (file).ok, names.contains (format.toUpperCase())) << format;
    }

    // The loop above cannot see a listed name that it does not write, so this one goes through the
    // list from the other side.
    for (const auto& name : names)
        EXPECT_TRUE (writable.contains (name.toLowerCase())) << name << " is listed but not known here";

    // This build links libFLAC.
    EXPECT_EQ (clickImportFormatList(), "WAV, AIFF or FLAC");
}
//==============================================================================
// At the click rate a 16-bit file is copied sample for sample, both ends of
// the range included, whatever the container.
TEST (ClickImport, SixteenBitAtTheClickRateIsCopiedExactly)
{
    std::vector<int> samples (clickSampleCount);

    // 7919 is odd, so the products differ modulo 65536 and no value repeats within these 4096
    // steps; a shifted or swapped sample cannot go unnoticed. For i = 9: 71271 % 65536 - 32768 =
    // -27033. The largest product, 4095 * 7919, still fits an int.
    for (int i = 0; i < clickSampleCount; ++i)
        samples[(size_t) i] = (i * 7919) % 65536 - 32768;

    samples[0] = -32768;
    samples[1] = 32767;

    for (const auto* format : { "wav", "aiff", "flac" })
    {
        SCOPED_TRACE (format);
        juce::MemoryBlock file;
        {
            // The inner scope matters: the header is finished and the bytes reach the block only
            // when the writer, and the stream it owns, are destroyed at the closing brace.
            // Importing before that would read an unfinished file.
            auto stream = std::make_unique<juce::MemoryOutputStream> (file, false);
            std::unique_ptr<juce::AudioFormatWriter> writer (
                makeFormat (format)->createWriterFor (stream.get(), clickSampleRate, 1, 16, {}, 0));
            ASSERT_NE (writer, nullptr);
            // Only after the null check: a writer that could not be made has not taken the stream,
            // and the unique_ptr must then still free it. Once there is a writer, keeping both
            // owners would delete the stream twice.
            stream.release();
            std::vector<int> fullScale (samples.size());

            // JUCE's integer writers take samples in the top bits of 32, so 16-bit values move up
            // by 16: 1 becomes 65536 and -32768 becomes 0x80000000. The detour through unsigned
            // keeps the shift of a negative number well defined.
            for (size_t i = 0; i < samples.size(); ++i)
                fullScale[i] = (int) ((unsigned int) samples[i] << 16);

            // JUCE reads the list of channels up to a null pointer; without it the writer could
            // run past the one channel given.
            const int* channels[] = { fullScale.data(), nullptr };
            ASSERT_TRUE (writer->write (channels, clickSampleCount));
        }

        const auto result = importBlock (file);
        ASSERT_TRUE (result.ok) << result.error;

        // No tolerance here: any dither, gain or filtering applied at an unchanged rate would show
        // as a difference of at least one step.
        for (int i = 0; i < clickSampleCount; ++i)
            ASSERT_EQ (result.sound[(size_t) i], samples[(size_t) i]) << "sample " << i;
    }
}

//==============================================================================
struct ToneCase
{
    double rate;
    double tone;
    bool passes;         // below the lower Nyquist frequency: kept; above: removed
    double imageOrAlias; // where a poor converter would put energy, in Hz at the click rate
};

std::ostream& operator<< (std::ostream& out, const ToneCase& c) { return out << c.tone << " Hz at " << c.rate << " Hz"; }

class ClickImportResampling : public ::testing::TestWithParam<ToneCase>
{
};

// A tone above the click rate's Nyquist frequency is filtered out before it
// can fold back; a tone below it keeps its amplitude and leaves no image
// behind when the rate goes up.
TEST_P (ClickImportResampling, NoAliasesNoImages)
{
    const auto& c = GetParam();
    constexpr double amplitude = 0.5;
    // One second of sound, far more than the click holds, so nothing is padded and the measurement
    // can run to the click's end. Float samples keep the source's own rounding noise well below
    // the limits tested.
    const auto result =
        importBlock (writeAudio ("wav", c.rate, 32, makeAudio (1, (int) c.rate, sine (c.tone, c.rate, amplitude))));
    ASSERT_TRUE (result.ok) << result.error;

    const auto end = clickSampleCount - edge;

    if (c.passes)
    {
        const auto fit = fitSine (result.sound, c.tone, edge, end);
        EXPECT_NEAR (fit.amplitude, amplitude, 0.005);
        EXPECT_LT (fit.residualRms, 2.0e-4);
        // 80 dB below 0.5 is 0.00005, under two steps of a 16-bit sample. The windowed level is
        // needed because the kept tone is still there at full strength and would leak into a plain
        // measurement.
        EXPECT_LT (decibels (levelAt (result.sound, c.imageOrAlias, edge, end) / amplitude), -80.0);
    }
    else
    {
        // Once the tone is filtered out nothing should remain, so the whole signal's level is
        // checked first. That also catches energy folded to a frequency the row does not name.
        EXPECT_LT (decibels (rms (result.sound, edge, end) / amplitude), -80.0);
        EXPECT_LT (decibels (levelAt (result.sound, c.imageOrAlias, edge, end) / amplitude), -80.0);
    }
}

// Going down, a tone folds around the click rate: 48000 - 30000 = 18000, and 50000 - 48000 = 2000.
// Going up, the image mirrors around the file's rate: 22050 - 8000 = 14050. A tone passes if it
// lies below half of the lower rate, so 8000 Hz passes at 22050 Hz (limit 11025) and 30000 Hz at
// 96000 Hz does not (limit 24000).
INSTANTIATE_TEST_SUITE_P (Table,
                          ClickImportResampling,
                          ::testing::Values (
                              // rate   tone     passes  alias or image
                              ToneCase{ 96000, 30000, false, 18000 },
                              ToneCase{ 88200, 26000, false, 22000 },
                              ToneCase{ 192000, 50000, false, 2000 },
                              ToneCase{ 96000, 5000, true, 15000 },
                              ToneCase{ 22050, 8000, true, 14050 },
                              ToneCase{ 32000, 12000, true, 20000 },
                              ToneCase{ 11025, 3000, true, 8025 }));

//==============================================================================
struct MixCase
{
    // One entry per channel, so the size is the channel count. A negative amplitude is the same
    // sine turned upside down.
    std::vector<double> channelAmplitudes;
    double expected;
};

std::ostream& operator<< (std::ostream& out, const MixCase& c)
{
    for (const auto a : c.channelAmplitudes)
        out << a << ' ';

    return out << "-> " << c.expected;
}

class ClickImportMixing : public ::testing::TestWithParam<MixCase>
{
};

// Mono is the mean of the channels: opposite channels cancel to silence,
// a lone channel is halved.
TEST_P (ClickImportMixing, MeanOfChannels)
{
    const auto& c = GetParam();
    const auto channels = (int) c.channelAmplitudes.size();
    const auto audio = makeAudio (channels,
                                  clickSampleCount,
                                  [&] (int channel, int i)
                                  {
                                      // All channels carry the same sine in phase, so their
                                      // amplitudes simply add. The file is at the click rate,
                                      // which keeps the resampler out of this test.
                                      return c.channelAmplitudes[(size_t) channel] *
                                             std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / clickSampleRate);
                                  });
    const auto result = importBlock (writeAudio ("wav", clickSampleRate, 32, audio));
    ASSERT_TRUE (result.ok) << result.error;

    if (c.expected == 0.0)
    {
        // Silence is asked for exactly: opposite samples must cancel to 0 with no rounding left
        // over.
        for (int n = 0; n < clickSampleCount; ++n)
            ASSERT_EQ (result.sound[(size_t) n], 0) << "sample " << n;
    }
    else
    {
        // Measured over the whole click without leaving out the edges, since at an unchanged rate
        // no filter rings there. The tolerance is about three steps of a 16-bit sample.
        EXPECT_NEAR (fitSine (result.sound, 440.0, 0, clickSampleCount).amplitude, c.expected, 1.0e-4);
    }
}

// The sum is divided by the number of channels, silent ones included: (0.3 + 0.3 + 0.3 - 0.3) / 4
// = 0.15. Six channels of 0.6 stay 0.6, so more channels do not make the click louder.
INSTANTIATE_TEST_SUITE_P (Table,
                          ClickImportMixing,
                          ::testing::Values (MixCase{ { 0.5, -0.5 }, 0.0 },
                                             MixCase{ { 0.5, 0.0 }, 0.25 },
                                             MixCase{ { 0.8, 0.4 }, 0.6 },
                                             MixCase{ { 0.3, 0.3, 0.3, -0.3 }, 0.15 },
                                             MixCase{ { 0.6, 0.6, 0.6, 0.6, 0.6, 0.6 }, 0.6 }));

TEST (ClickImport, OppositeConstantChannelsAreSilentAfterResampling)
{
    // The mixing table runs at the click rate; this puts the resampler in the path as well. A
    // constant signal would show any difference in how the two channels are treated, at the start
    // of the file too.
    const auto result = importBlock (
        writeAudio ("wav", 44100, 32, makeAudio (2, 44100, [] (int channel, int) { return channel == 0 ? 0.7 : -0.7; })));
    ASSERT_TRUE (result.ok) << result.error;

    for (int n = 0; n < clickSampleCount; ++n)
        ASSERT_EQ (result.sound[(size_t) n], 0) << "sample " << n;
}

//==============================================================================
// Float samples beyond full scale clip to the nearest end and are counted,
// never wrapping round; +1.0 and -1.0 themselves are full scale. A sample
// that is no number reads as silence.
TEST (ClickImport, ClippingIsCountedNeverWrapped)
{
    // Written at the click rate, so each odd sample stays at its index and the checks below can
    // name it directly.
    const auto audio = makeAudio (1,
                                  clickSampleCount,
                                  [] (int, int i)
                                  {
                                      if (i >= 10 && i < 20)
                                          return 1.5;
                                      if (i >= 20 && i < 25)
                                          return -3.0;
                                      if (i == 30)
                                          return 1.0;
                                      if (i == 31)
                                          return -1.0;
                                      if (i == 40)
                                          return std::numeric_limits<double>::quiet_NaN();
                                      // Infinity is not treated as a very loud sample: it counts
                                      // as invalid and reads as silence, like the NaN before it.
                                      if (i == 41)
                                          return std::numeric_limits<double>::infinity();
                                      return 0.25;
                                  });
    const auto result = importBlock (writeAudio ("wav", clickSampleRate, 32, audio));
    ASSERT_TRUE (result.ok) << result.error;

    // Ten samples of 1.5 and five of -3.0. The +1.0 at index 30 is not counted, although 32768 has
    // no place in 16 bits and it is stored as 32767; nor are the two invalid samples.
    EXPECT_EQ (result.clippedSamples, 15);
    EXPECT_EQ (result.invalidSourceSamples, 2);
    EXPECT_EQ (result.sound[10], 32767);
    EXPECT_EQ (result.sound[19], 32767);
    EXPECT_EQ (result.sound[20], -32768);
    EXPECT_EQ (result.sound[30], 32767);
    EXPECT_EQ (result.sound[31], -32768);
    EXPECT_EQ (result.sound[40], 0);
    EXPECT_EQ (result.sound[41], 0);
    // An ordinary sample after all the odd ones keeps its value: 0.25 * 32768 = 8192.
    EXPECT_EQ (result.sound[50], 8192);
}

TEST (ClickImport, ClippingAfterResamplingIsCounted)
{
    const auto result = importBlock (writeAudio ("wav", 96000, 32, makeAudio (2, 96000, [] (int, int) { return 1.5; })));
    ASSERT_TRUE (result.ok) << result.error;

    // The first samples lie where the filter meets the file's start.
    EXPECT_GT (result.clippedSamples, clickSampleCount - edge);

    // At 1.5 the signal lies so far above full scale that the filter's small ripple cannot bring
    // it back into range, so past the edge each sample must sit at the top end exactly.
    for (int n = edge; n < clickSampleCount; ++n)
        ASSERT_EQ (result.sound[(size_t) n], 32767) << "sample " << n;
}

//==============================================================================
class ClickImportFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ctest runs the cases as parallel processes: a folder each.
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("click-import-test-" + juce::Uuid().toString());
        ASSERT_FALSE (folder.exists());
        ASSERT_TRUE (folder.createDirectory());
    }

    // GoogleTest calls this after a failed assertion too, so a test that stops early still leaves
    // no files behind.
    void TearDown() override { folder.deleteRecursively(); }

    // Returns the file so that a table of cases can write its input in place. EXPECT is used
    // because GoogleTest's ASSERT macros work only in functions that return void.
    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes)
    {
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        return file;
    }

    juce::File folder;
};

// With the defaults a sample takes two bytes, so 48000 samples make 96000 bytes of audio; the
// tests below find a header's size by taking that from the file's.
juce::MemoryBlock toneFile (const char* format, double rate, int length, int channels = 1, int bits = 16)
{
    return writeAudio (format, rate, bits, makeAudio (channels, length, sine (1000.0, rate, 0.5)));
}

/** The file cut to its first `bytes` bytes. */
juce::MemoryBlock cut (juce::MemoryBlock file, size_t bytes)
{
    // The block came in by value, so the caller's file stays whole and can be cut again elsewhere.
    // `bytes` must not exceed its size: setSize would then grow the block instead.
    file.setSize (bytes);
    return file;
}

/** The file with a 32-bit little-endian value put at `offset`. */
juce::MemoryBlock patchLittleEndian (juce::MemoryBlock file, size_t offset, uint32_t value)
{
    EXPECT_LE (offset + 4, file.getSize());

    // Lowest byte first: 0x43614c66 is written as 66 4c 61 43, which reads "fLaC".
    for (size_t i = 0; i < 4; ++i)
        file[offset + i] = (char) ((value >> (8 * i)) & 0xff);

    return file;
}

/** A WAV file with another sample rate (and byte rate) in its "fmt " chunk. */
juce::MemoryBlock withWavRate (const juce::MemoryBlock& file, uint32_t rate)
{
    const auto* bytes = static_cast<const char*> (file.getData());
    static constexpr char chunkId[] = "fmt ";
    // The chunk is searched for because a writer may put other chunks before it. Only four
    // characters are compared, as chunkId also holds a terminating zero. If nothing matches, the
    // result is the file's size and the check below fails.
    const auto fmt = (size_t) (std::search (bytes, bytes + file.getSize(), chunkId, chunkId + 4) - bytes);
    EXPECT_LT (fmt + 24, file.getSize());
    const auto blockAlign = (uint32_t) (uint8_t) file[fmt + 20];
    // Counted from the chunk's id, the sample rate stands at 12, the byte rate at 16 and the block
    // size at 20. The byte rate changes along with the rate so that the header stays consistent:
    // 500 Hz at 2 bytes a frame gives 1000.
    return patchLittleEndian (patchLittleEndian (file, fmt + 12, rate), fmt + 16, rate * blockAlign);
}

// Each kind of file that cannot become a click, through the file entry, with
// its message.
TEST_F (ClickImportFiles, FailuresHaveTheirMessages)
{
    const auto wav48k = toneFile ("wav", 48000, 48000); // 96000 bytes of samples after the header
    const auto wavHeader = wav48k.getSize() - 96000;
    const auto aiff48k = toneFile ("aiff", 48000, 48000);
    const auto aiffHeader = aiff48k.getSize() - 96000;
    const auto flac48k = toneFile ("flac", 48000, 48000);
    const auto formats = clickImportFormatList();

    struct Case
    {
        juce::String what;
        juce::File file;
        juce::String expected;
    };

    const auto missing = folder.getChildFile ("missing.wav");
    const auto subfolder = folder.getChildFile ("sounds.wav");
    ASSERT_TRUE (subfolder.createDirectory());
    const auto empty = folder.getChildFile ("empty.wav");
    ASSERT_TRUE (empty.create());

    // Missing files and folders are told by full path, the rest by name. The cut WAV and AIFF keep
    // 1000 bytes, or 500 samples of the 4096 needed. The FLAC cut at 45 keeps its 42 bytes of
    // marker and stream info and hardly more. The odd rates lie on either side of the accepted
    // 1000 to 768000 Hz.
    const Case cases[] = {
        { "missing file", missing, Messages::missingFile (missing.getFullPathName()) },
        { "folder", subfolder, Messages::notAFile (subfolder.getFullPathName()) },
        { "zero bytes", empty, Messages::emptyFile ("empty.wav") },
        { "text renamed .wav",
          write ("notes.wav", juce::MemoryBlock ("Remember to tune the snare\n", 27)),
          Messages::notAudio ("notes.wav", formats) },
        { "random bytes as .flac",
          write ("noise.flac", patchLittleEndian (juce::MemoryBlock (5000, true), 0, 0x43614c66)), // "fLaC" and nothing sane
          Messages::notAudio ("noise.flac", formats) },
        { "WAV header only", write ("cut-header.wav", cut (wav48k, 20)), Messages::notAudio ("cut-header.wav", formats) },
        { "WAV without samples", write ("silent.wav", toneFile ("wav", 48000, 0)), Messages::noAudio ("silent.wav") },
        { "AIFF without samples", write ("silent.aiff", toneFile ("aiff", 48000, 0)), Messages::noAudio ("silent.aiff") },
        { "WAV cut inside the click", write ("cut.wav", cut (wav48k, wavHeader + 1000)), Messages::truncated ("cut.wav") },
        { "AIFF cut inside the click", write ("cut.aiff", cut (aiff48k, aiffHeader + 1000)), Messages::truncated ("cut.aiff") },
        { "FLAC cut inside the click", write ("cut.flac", cut (flac48k, 2000)), Messages::truncated ("cut.flac") },
        { "FLAC cut after its stream info", write ("cut-info.flac", cut (flac48k, 45)), Messages::truncated ("cut-info.flac") },
        { "WAV at 500 Hz",
          write ("low.wav", withWavRate (wav48k, 500)),
          Messages::unsupportedSampleRate ("low.wav", 500, 1000, 768000) },
        { "WAV at 1 MHz",
          write ("high.wav", withWavRate (wav48k, 1000000)),
          Messages::unsupportedSampleRate ("high.wav", 1000000, 1000, 768000) },
        { "65 channels", write ("many.wav", toneFile ("wav", 48000, 100, 65)), Messages::tooManyChannels ("many.wav", 65, 64) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = importClickSound (c.file);
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.error, c.expected);
        // A refusal leaves the sound all zero, also where some samples could be read before the
        // file broke off, so no half-made click is handed back.
        EXPECT_EQ (result.sound, ClickSound{});
    }
}

// The channel limit is a most, not a bound below: a file at it is mixed down
// like any other.
TEST_F (ClickImportFiles, AFileAtTheChannelLimitIsRead)
{
    const auto result = importClickSound (write ("most.wav", toneFile ("wav", 48000, 100, ClickSoundImportLimits::mostChannels)));
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.sourceChannels, ClickSoundImportLimits::mostChannels);
    // All channels carry the same sine, so their mean is that sine again; silence would mean the
    // channels were accepted but not mixed.
    EXPECT_NE (result.sound, ClickSound{});
}

// A file cut after the part the click takes still makes the click: only what
// is needed is read. A FLAC file that does not give its length is measured.
TEST_F (ClickImportFiles, WhatTheClickDoesNotNeedMayBeMissing)
{
    const auto wav = toneFile ("wav", 48000, 48000);
    const auto wavHeader = wav.getSize() - 96000;
    const auto flac = toneFile ("flac", 48000, 48000);
    auto flacWithoutLength = flac;

    // STREAMINFO's 36-bit sample count: the low half of byte 21 and bytes 22 to 25.
    flacWithoutLength[21] = (char) (flacWithoutLength[21] & 0xf0);

    // In FLAC a sample count of zero means the length is unknown. The high half of byte 21 was
    // kept because it belongs to the bits per sample, not to the count.
    for (size_t i = 22; i < 26; ++i)
        flacWithoutLength[i] = 0;

    const auto whole = importClickSound (write ("whole.wav", wav));
    ASSERT_TRUE (whole.ok) << whole.error;

    // The WAV is cut to the very last sample needed: 4096 samples of 2 bytes after the header. The
    // AIFF and the first FLAC keep more than that but lose much of what follows.
    const std::pair<const char*, juce::MemoryBlock> files[] = {
        { "wav.wav", cut (wav, wavHeader + 2 * clickSampleCount) },
        { "aiff.aiff", cut (toneFile ("aiff", 48000, 48000), 48000) },
        { "flac.flac", cut (flac, flac.getSize() / 2) },
        { "whole.flac", flac },
        { "unknown-length.flac", flacWithoutLength },
    };

    for (const auto& [name, bytes] : files)
    {
        SCOPED_TRACE (name);
        const auto result = importClickSound (write (name, bytes));
        ASSERT_TRUE (result.ok) << result.error;
        // One WAV serves as the reference for all containers. That works because 16-bit samples at
        // the click rate are copied unchanged, so even FLAC must match it exactly.
        EXPECT_EQ (result.sound, whole.sound);
        // The length told is that of the whole sound, 48000, even where the file was cut short;
        // the trimmed count, 48000 - 4096 = 43904, follows from it.
        EXPECT_EQ (result.sourceLengthSamples, 48000);
        EXPECT_EQ (result.trimmedSamples, 48000 - clickSampleCount);
    }
}

TEST_F (ClickImportFiles, UnreadableFile)
{
    const auto file = write ("locked.wav", toneFile ("wav", 48000, 100));
    ASSERT_TRUE (file.setReadOnly (true));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);

    // Root may read a file whatever its mode, so the failure cannot be brought about there;
    // opening the file first finds that out and skips the test.
    if (juce::FileInputStream (file).openedOk())
        GTEST_SKIP() << "this user reads files without read permission";

    const auto result = importClickSound (file);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, Messages::cannotOpen (file.getFullPathName(), "Permission denied"));
}

//==============================================================================
/** A stream of `length` bytes made up as they are read, counting them. */
class MadeUpStream : public juce::InputStream
{
public:
    MadeUpStream (juce::int64 lengthToUse, std::function<uint8_t (juce::int64)> byteAtToUse)
        : length (lengthToUse), byteAt (std::move (byteAtToUse))
    {
    }

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        // Held between 0 and the length, so that read() cannot find a negative number of bytes
        // left.
        position = juce::jlimit ((juce::int64) 0, length, newPosition);
        return true;
    }

    int read (void* dest, int bytes) override
    {
        // Fewer bytes than asked for are returned near the end, and 0 at the end. The smaller of
        // the two numbers always fits an int because `bytes` is one.
        const auto n = (int) juce::jmin ((juce::int64) bytes, length - position);

        for (int i = 0; i < n; ++i)
            static_cast<uint8_t*> (dest)[i] = byteAt (position++);

        // Only bytes actually read are counted. Moving by setPosition costs nothing here, so the
        // tests can tell jumping over data from reading through it.
        bytesRead += n;
        return n;
    }

    juce::int64 bytesRead = 0;

private:
    juce::int64 length, position = 0;
    // Asked by absolute position, so reading the same place again after a jump back gives the same
    // byte.
    std::function<uint8_t (juce::int64)> byteAt;
};

/** A 16-bit mono PCM WAV header with `chunks` (whole chunks, sizes included)
    between "fmt " and "data". */
juce::MemoryBlock wavHeader (int rate, uint32_t dataBytes, const juce::MemoryBlock& chunks = {})
{
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    // Claims nearly 4 GB whatever the real size, so that this outer size does not cut short the
    // large chunks the tests put inside. writeInt and writeShort write the low byte first, as WAV
    // wants.
    out.writeInt ((int) 0xfffffff0);
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1); // PCM
    out.writeShort (1);
    out.writeInt (rate);
    out.writeInt (rate * 2);
    out.writeShort (2);
    out.writeShort (16);
    out << chunks;
    // The "data" id and size must stay the last 8 bytes: one caller splits them off the header and
    // places them elsewhere in its stream.
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
    return out.getMemoryBlock();
}

// A stream that claims 4 GB of audio yields its click from the first few
// kilobytes.
TEST (ClickImportStreams, EndlessAudioIsReadOnlyAsFarAsTheClickNeeds)
{
    // One rate that is copied, one converted up and one converted down, since each may read ahead
    // by a different amount.
    for (const auto rate : { 48000, 44100, 192000 })
    {
        SCOPED_TRACE (rate);
        const auto header = wavHeader (rate, 0xffffffe0);
        const auto headerSize = (juce::int64) header.getSize();
        const auto value = [rate] (juce::int64 index) {
            return (int16_t) std::lround (16384.0 *
                                          std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) index / rate));
        };
        MadeUpStream stream (headerSize + 0xffffffe0,
                             [&] (juce::int64 p)
                             {
                                 if (p < headerSize)
                                     return (uint8_t) header[(size_t) p];
                                 const auto sample = (uint16_t) value ((p - headerSize) / 2);
                                 // Low byte at even offsets, high byte at odd ones: 0x4000 gives
                                 // 00, then 40. The sample is made unsigned first so that the
                                 // shift brings in no sign bits.
                                 return (uint8_t) ((p - headerSize) % 2 == 0 ? sample & 0xff : sample >> 8);
                             });

        const auto result = importClickSound (stream, "endless");
        ASSERT_TRUE (result.ok) << result.error;
        EXPECT_EQ (result.sourceLengthSamples, 0xffffffe0 / 2);
        // Even at 192000 Hz, where four samples make one, 2147483632 / 4 - 4096 = 536866812 are
        // cut off, so the limit holds for all three rates.
        EXPECT_GT (result.trimmedSamples, 500000000);
        EXPECT_LT (stream.bytesRead, 256 * 1024);
        EXPECT_NEAR (fitSine (result.sound, 1000.0, edge, clickSampleCount - edge).amplitude, 0.5, 0.0025);
    }
}

// An RF64 header may claim 2^61 samples: the lengths are kept in range and
// still only the click's part is read. (8-bit WAV is unsigned: 0x80 is
// silence.)
TEST (ClickImportStreams, LengthBeyondAnyFile)
{
    const auto claimed = (juce::int64) 1 << 61;
    juce::MemoryOutputStream out;
    out.write ("RF64", 4);
    // All ones in a 32-bit size field tells an RF64 reader to take the real size from the ds64
    // chunk; the data chunk's size below does the same.
    out.writeInt (-1);
    out.write ("WAVEds64", 8);
    out.writeInt (28);
    out.writeInt64 (claimed + 100); // RIFF size
    out.writeInt64 (claimed);       // data size
    out.writeInt64 (claimed);       // sample count
    out.writeInt (0);               // no table
    out.write ("fmt ", 4);
    out.writeInt (16);
    out.writeShort (1); // PCM
    out.writeShort (1);
    // A low rate makes the length hard to convert: going to 48000 Hz multiplies it by 48, and 48 *
    // 2^61 is more than a 64-bit integer holds. With one byte per sample the data size and the
    // sample count are the same number.
    out.writeInt (1000);
    out.writeInt (1000);
    out.writeShort (1);
    out.writeShort (8);
    out.write ("data", 4);
    out.writeInt (-1);
    const auto header = out.getMemoryBlock();

    MadeUpStream stream ((juce::int64) header.getSize() + claimed,
                         [&] (juce::int64 p)
                         { return p < (juce::int64) header.getSize() ? (uint8_t) header[(size_t) p] : (uint8_t) 0x80; });

    const auto result = importClickSound (stream, "rf64");
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.sourceLengthSamples, claimed);
    // The exact count does not fit, so only its direction is checked: it must stay larger than the
    // source's length and not wrap round to something small or negative.
    EXPECT_GT (result.trimmedSamples, claimed);
    EXPECT_EQ (result.sound, ClickSound{});
    EXPECT_LT (stream.bytesRead, 64 * 1024);
}

// Audio that starts past the read limit is not searched for.
TEST (ClickImportStreams, AudioBeyondTheReadLimitIsNotRead)
{
    const juce::int64 junkBytes = 100 * 1024 * 1024;
    juce::MemoryOutputStream junk;
    junk.write ("JUNK", 4);
    // Only the chunk's id and size go into memory; its 100 MB of content are made up by the
    // stream, as 0x11, if they are read at all.
    junk.writeInt ((int) junkBytes);
    const auto header = wavHeader (48000, 96000, junk.getMemoryBlock());
    const auto dataStart = (juce::int64) header.getSize() + junkBytes;

    MadeUpStream stream (dataStart + 8 + 96000,
                         [&] (juce::int64 p)
                         {
                             if (p < (juce::int64) header.getSize() - 8)
                                 return (uint8_t) header[(size_t) p];
                             if (p >= dataStart && p < dataStart + 8)
                                 return (uint8_t) header[header.getSize() - 8 + (size_t) (p - dataStart)];
                             return (uint8_t) 0x11;
                         });

    const auto result = importClickSound (stream, "far");
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, Messages::noAudioWithinLimit ("far", clickImportFormatList(), 64));
    // Far less than the chunk holds, so the import must give up without reading its way through
    // it.
    EXPECT_LT (stream.bytesRead, 1024 * 1024);
}

TEST (ClickImport, DescribeTellsTheFit)
{
    const auto trimmed = importBlock (toneFile ("wav", 44100, 44100, 2));
    const auto padded = importBlock (toneFile ("aiff", 48000, 960, 1, 24));

    // The seconds follow from the counts at the click rate: 43904 / 48000 = 0.915 cut off here,
    // and 3136 / 48000 = 0.065 added for the padded file. Between them the two files also cover
    // "channels" and "channel".
    EXPECT_EQ (trimmed.describe(),
               "WAV file, 2 channels, 44100 Hz, 16-bit, 1.000 s; mono at 48000 Hz, the last 0.915 s cut off; no sample clipped");
    EXPECT_EQ (padded.describe(),
               "AIFF file, 1 channel, 48000 Hz, 24-bit, 0.020 s; mono at 48000 Hz, 0.065 s of silence added; no sample clipped");
}

// A single bad sample or clipped sample is still told, in the singular.
TEST (ClickImport, DescribeTellsEvenOneInvalidOrClippedSample)
{
    const auto audio = makeAudio (1,
                                  clickSampleCount,
                                  [] (int, int i)
                                  {
                                      if (i == 7)
                                          return std::numeric_limits<double>::quiet_NaN();
                                      return i == 9 ? 2.0 : 0.25;
                                  });
    // Written at the click rate so that one bad value stays one: a resampling filter would spread
    // the 2.0 over its neighbours and change the count.
    const auto result = importBlock (writeAudio ("wav", clickSampleRate, 32, audio));
    ASSERT_TRUE (result.ok) << result.error;

    EXPECT_EQ (result.invalidSourceSamples, 1);
    // Only the end of the text is compared, which also fixes the order: clipped samples first,
    // invalid ones last.
    EXPECT_TRUE (result.describe().endsWith ("; 1 sample clipped; 1 invalid sample read as silence")) << result.describe();
}
} // namespace
} // namespace Larkspur
