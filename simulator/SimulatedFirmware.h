#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

/** The normal-mode firmware's side of the SysEx protocol: which request a
    message is, and the replies it sends. Written from the device's point of
    view, apart from the link's decoding, so the two check each other. */
namespace Larkspur::SimulatedFirmware
{
enum class Request
{
    deviceInfo,
    legacyInfo,
    enterBootloader,
    other,
};

Request classify (const juce::MidiMessage& message);

/** Model code and version code as eight nibbles, low nibble first, then
    extraBytes more data bytes (zero). */
juce::MidiMessage infoReply (int32_t modelCode, uint16_t versionCode, int extraBytes = 0);

/** dataSize data bytes (at least four) of filler, ending in the version's two
    7-bit halves, low half first, each as two nibbles, low nibble first. The
    old firmware had no version tags, so bits 14 and 15 are lost. */
juce::MidiMessage legacyReply (uint16_t versionCode, int dataSize);

/** The SysEx message with its last four data bytes replaced. */
juce::MidiMessage withLastDataBytes (const juce::MidiMessage& sysEx, const std::array<uint8_t, 4>& lastDataBytes);
} // namespace Larkspur::SimulatedFirmware
