/*
 * Tests resampling to 48000 Hz on generated signals: how much source the output depends on, the
 * gain for a constant, and the copy at equal rates.
 */
#include "audio/BandLimitedResampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace Larkspur
{
namespace
{
// Covers upsampling (8000 is 1:6), equal rates, and downsampling (768000 is 16:1).
constexpr double rates[] = { 8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000, 768000 };
constexpr int outputCount = 4096;

std::vector<double> noise (size_t length)
{
    // The fixed seed makes every run use the same samples, so a failure repeats.
    juce::Random random (1234);
    std::vector<double> samples (length);

    for (auto& s : samples)
        s = random.nextDouble() * 2.0 - 1.0;

    return samples;
}

// The output depends on no source sample past the count the importer reads.
TEST (BandLimitedResampler, OutputNeedsNoMoreThanItSays)
{
    for (const auto rate : rates)
    {
        SCOPED_TRACE (rate);
        const BandLimitedResampler resampler (rate, 48000);
        const auto needed = resampler.sourceSamplesNeeded (outputCount);
        const auto source = noise ((size_t) needed + 5000);
        const std::vector<double> cutSource (source.begin(), source.begin() + needed);

        // Compared exactly, without a tolerance: even a tiny weight on the 5000 extra samples
        // would show.
        EXPECT_EQ (resampler.process (cutSource, outputCount), resampler.process (source, outputCount));
    }
}

// A constant passes at unit gain away from the ends, at every ratio.
TEST (BandLimitedResampler, UnitGainAtDc)
{
    for (const auto rate : rates)
    {
        SCOPED_TRACE (rate);
        const BandLimitedResampler resampler (rate, 48000);
        const auto output =
            resampler.process (std::vector<double> ((size_t) resampler.sourceSamplesNeeded (outputCount), 0.5), outputCount);
        // Scales the half width from source samples to outputs: at 8000 Hz, each counts as 6.
        const auto margin = (int) std::ceil (resampler.getHalfWidth() * 48000 / rate) + 1;

        // Only the start is skipped, since sourceSamplesNeeded must cover the last output too.
        for (int n = margin; n < outputCount; ++n)
            ASSERT_NEAR (output[(size_t) n], 0.5, 0.5e-4) << "output " << n;
    }
}

TEST (BandLimitedResampler, EqualRatesCopy)
{
    const auto source = noise (100);
    const BandLimitedResampler resampler (48000, 48000);
    const auto output = resampler.process (source, 150);

    EXPECT_EQ (resampler.sourceSamplesNeeded (150), 150);
    EXPECT_EQ (std::vector<double> (output.begin(), output.begin() + 100), source);
    // Outputs 100 to 149 lie past the source's end and must be exactly zero.
    EXPECT_EQ (std::vector<double> (output.begin() + 100, output.end()), std::vector<double> (50, 0.0));
}
} // namespace
} // namespace Larkspur
