#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace Larkspur
{
/** Converts a mono signal from one sample rate to another with a Kaiser-
    windowed sinc filter evaluated at each output instant.

    JUCE's WindowedSincInterpolator and LagrangeInterpolator interpolate
    between source samples but never narrow their band, so going down in rate
    they fold everything above the new Nyquist frequency back into the
    audible range. Here the filter's cutoff is 0.45 of the lower of the two
    rates (0.9 of its Nyquist frequency), with 32 zero crossings on each side
    and a Kaiser window with beta 9: the stopband starts below the lower
    Nyquist frequency and lies about 90 dB down, for downsampling and
    upsampling alike. The filter is symmetric and sees the whole input, so
    output sample n is the input at time n / targetRate, with no delay.
    Input beyond either end counts as silence. Equal rates copy the input. */
class BandLimitedResampler
{
public:
    static constexpr double passbandFraction = 0.9;
    static constexpr int zeroCrossings = 32;
    static constexpr double kaiserBeta = 9.0;

    BandLimitedResampler (double sourceRate, double targetRate);

    /** How many source samples output samples 0 .. outputCount - 1 depend on
        (from the first source sample on). */
    juce::int64 sourceSamplesNeeded (int outputCount) const;

    /** The first outputCount output samples; source samples past the end of
        `source` count as silence. */
    std::vector<double> process (const std::vector<double>& source, int outputCount) const;

    /** Half the filter's length, in source samples. */
    double getHalfWidth() const { return halfWidth; }

private:
    double kernel (double sourceOffset) const;

    static constexpr int tableStepsPerZeroCrossing = 512;

    double step = 1.0;      // source samples per output sample
    double cutoff = 0.5;    // cycles per source sample
    double halfWidth = 0.0; // source samples
    bool copy = true;
    std::vector<double> table; // sinc * window at zero-crossing units, 0 .. zeroCrossings
};
} // namespace Larkspur
