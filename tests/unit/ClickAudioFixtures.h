#pragma once

#include "audio/ClickSound.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

/** Audio files made by JUCE's own writers, and measurements of a click. */
namespace Larkspur::Testing
{
inline std::unique_ptr<juce::AudioFormat> makeFormat (const juce::String& name)
{
    if (name == "wav")
        return std::make_unique<juce::WavAudioFormat>();
    if (name == "aiff")
        return std::make_unique<juce::AiffAudioFormat>();
    if (name == "flac")
        return std::make_unique<juce::FlacAudioFormat>();
    ADD_FAILURE() << "no format " << name;
    return nullptr;
}

/** The file as `format` writes it; bits 32 is float for WAV. */
inline juce::MemoryBlock writeAudio (const juce::String& formatName, double rate, int bits, const juce::AudioBuffer<float>& audio)
{
    juce::MemoryBlock block;
    const auto format = makeFormat (formatName);

    if (format == nullptr)
        return block;

    auto stream = std::make_unique<juce::MemoryOutputStream> (block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), bits, {}, 0));

    if (writer == nullptr)
    {
        ADD_FAILURE() << "JUCE has no " << formatName << " writer for " << bits << " bits at " << rate << " Hz";
        return block;
    }

    stream.release(); // the writer owns it now
    EXPECT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
    writer.reset(); // finishes the header and hands the bytes to the block
    return block;
}

/** `channels` channels of `length` samples, each sample from value(channel, index). */
inline juce::AudioBuffer<float> makeAudio (int channels, int length, const std::function<double (int, int)>& value)
{
    juce::AudioBuffer<float> audio (channels, length);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            audio.setSample (c, i, (float) value (c, i));

    return audio;
}

inline std::function<double (int, int)> sine (double frequency, double rate, double amplitude)
{
    return [=] (int, int i) { return amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate); };
}

inline double sampleAt (const ClickSound& sound, int n) { return sound[(size_t) n] / 32768.0; }

struct SineFit
{
    double amplitude = 0.0;
    double residualRms = 0.0; // what the fitted sine leaves, in full-scale units
};

/** Least-squares fit of a cos + b sin at `frequency` over [begin, end); a
    wrong frequency leaves a large residual even where the amplitude looks
    right. */
inline SineFit fitSine (const ClickSound& sound, double frequency, int begin, int end)
{
    const auto w = 2.0 * juce::MathConstants<double>::pi * frequency / clickSampleRate;
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;

    for (int n = begin; n < end; ++n)
    {
        const auto c = std::cos (w * n), s = std::sin (w * n), x = sampleAt (sound, n);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x * c;
        xs += x * s;
    }

    const auto det = cc * ss - cs * cs;
    const auto a = (xc * ss - xs * cs) / det;
    const auto b = (xs * cc - xc * cs) / det;
    double residual = 0;

    for (int n = begin; n < end; ++n)
    {
        const auto e = sampleAt (sound, n) - (a * std::cos (w * n) + b * std::sin (w * n));
        residual += e * e;
    }

    return { std::hypot (a, b), std::sqrt (residual / (end - begin)) };
}

/** Amplitude of the component at `frequency` through a Hann window, which
    keeps a strong tone elsewhere from leaking into the measurement. */
inline double levelAt (const ClickSound& sound, double frequency, int begin, int end)
{
    const auto w = 2.0 * juce::MathConstants<double>::pi * frequency / clickSampleRate;
    double re = 0, im = 0, windowSum = 0;

    for (int n = begin; n < end; ++n)
    {
        const auto hann = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (n - begin) / (end - begin - 1));
        re += hann * sampleAt (sound, n) * std::cos (w * n);
        im += hann * sampleAt (sound, n) * std::sin (w * n);
        windowSum += hann;
    }

    return 2.0 * std::hypot (re, im) / windowSum;
}

inline double rms (const ClickSound& sound, int begin, int end)
{
    double sum = 0;

    for (int n = begin; n < end; ++n)
        sum += sampleAt (sound, n) * sampleAt (sound, n);

    return std::sqrt (sum / (end - begin));
}

inline double decibels (double ratio) { return 20.0 * std::log10 (ratio); }
} // namespace Larkspur::Testing
