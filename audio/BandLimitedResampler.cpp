/*
 * Tabulates one half of a symmetric windowed sinc in the constructor, then computes each output
 * sample as a weighted sum of the source samples around its instant. The length estimate uses the
 * same half width as the sum, so a caller can load just that much source and lose nothing. Equal
 * rates skip the table.
 */
#include "audio/BandLimitedResampler.h"

#include <cmath>

namespace Larkspur
{
namespace
{
// Modified Bessel function of the first kind, order 0, by its power series;
// the terms fall fast for the window's arguments (at most kaiserBeta).
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    const auto quarterSquare = x * x / 4.0;

    // Stops once a term no longer changes a double's sum; 64 is only a backstop.
    for (int k = 1; k < 64 && term > sum * 1.0e-17; ++k)
    {
        term *= quarterSquare / (double (k) * double (k));
        sum += term;
    }

    return sum;
}
} // namespace

BandLimitedResampler::BandLimitedResampler (double sourceRate, double targetRate)
{
    jassert (sourceRate > 0.0 && targetRate > 0.0);
    copy = sourceRate == targetRate;
    step = sourceRate / targetRate;

    if (copy)
        return;

    // From 96000 to 48000 Hz the cutoff is 0.5 * 0.9 * 0.5 = 0.225, and the half width 32 / 0.45,
    // about 71.1 source samples.
    cutoff = 0.5 * passbandFraction * juce::jmin (1.0, targetRate / sourceRate);
    halfWidth = zeroCrossings / (2.0 * cutoff);

    const auto points = zeroCrossings * tableStepsPerZeroCrossing;
    // One entry beyond the last computed point stays zero, so that kernel() can read index + 1
    // there.
    table.resize ((size_t) points + 2, 0.0);
    const auto windowScale = 1.0 / besselI0 (kaiserBeta);

    for (int i = 0; i <= points; ++i)
    {
        const auto u = double (i) / tableStepsPerZeroCrossing; // zero crossings from the centre
        const auto sinc = i == 0 ? 1.0 : std::sin (juce::MathConstants<double>::pi * u) / (juce::MathConstants<double>::pi * u);
        const auto x = u / zeroCrossings;
        const auto window = besselI0 (kaiserBeta * std::sqrt (juce::jmax (0.0, 1.0 - x * x))) * windowScale;
        table[(size_t) i] = sinc * window;
    }
}

double BandLimitedResampler::kernel (double sourceOffset) const
{
    const auto position = std::abs (sourceOffset) * 2.0 * cutoff * tableStepsPerZeroCrossing;
    const auto index = (size_t) position;

    if (index >= table.size() - 1)
        return 0.0;

    const auto fraction = position - double (index);
    const auto value = table[index] + (table[index + 1] - table[index]) * fraction;
    // The factor 2 * cutoff keeps the gain near one in the passband, however wide the kernel is.
    return 2.0 * cutoff * value;
}

juce::int64 BandLimitedResampler::sourceSamplesNeeded (int outputCount) const
{
    if (outputCount <= 0)
        return 0;

    const auto lastTime = double (outputCount - 1) * step;
    // For 4096 outputs from 96000 to 48000 Hz: floor (8190 + 71.1) + 1 = 8262. When copying, step
    // 1 and half width 0 give outputCount itself.
    return (juce::int64) std::floor (lastTime + halfWidth) + 1;
}

std::vector<double> BandLimitedResampler::process (const std::vector<double>& source, int outputCount) const
{
    std::vector<double> output ((size_t) juce::jmax (0, outputCount), 0.0);
    const auto sourceLength = (juce::int64) source.size();

    for (size_t n = 0; n < output.size(); ++n)
    {
        const auto time = double (n) * step;

        if (copy)
        {
            output[n] = (juce::int64) n < sourceLength ? source[n] : 0.0;
            continue;
        }

        const auto first = juce::jmax ((juce::int64) 0, (juce::int64) std::ceil (time - halfWidth));
        // An empty source makes last -1, so the loop is skipped and the output is silence.
        const auto last = juce::jmin (sourceLength - 1, (juce::int64) std::floor (time + halfWidth));
        double sum = 0.0;

        for (auto k = first; k <= last; ++k)
            sum += source[(size_t) k] * kernel (time - double (k));

        output[n] = sum;
    }

    return output;
}
} // namespace Larkspur
