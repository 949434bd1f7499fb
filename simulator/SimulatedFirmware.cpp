/*
 * Plays the device's end of the SysEx exchange without keeping any state. Incoming messages are
 * sorted by comparing their data bytes with the protocol's fixed requests, and replies are built
 * by splitting numbers into nibbles, which keeps each data byte within MIDI's 7 bits. A finished
 * reply can then have its tail overwritten.
 */
#include "simulator/SimulatedFirmware.h"

#include "device/SysExProtocol.h"

#include <algorithm>
#include <vector>

namespace Larkspur::SimulatedFirmware
{
namespace
{
template <size_t N>
bool hasData (const juce::MidiMessage& message, const std::array<uint8_t, N>& expected)
{
    // The size test comes first, so the comparison cannot read past a shorter message; a longer
    // one that merely starts with the request does not match either.
    return message.isSysEx() && message.getSysExDataSize() == static_cast<int> (N) &&
           std::equal (expected.begin(), expected.end(), message.getSysExData());
}

constexpr uint8_t nibbleMask = 0x0F;
constexpr uint8_t dataByteMask = 0x7F;
constexpr int halfBits = 7;
} // namespace

Request classify (const juce::MidiMessage& message)
{
    if (hasData (message, SysExProtocol::deviceInfoRequest))
        return Request::deviceInfo;

    if (hasData (message, SysExProtocol::legacyInfoRequest))
        return Request::legacyInfo;

    if (hasData (message, SysExProtocol::enterBootloaderRequest))
        return Request::enterBootloader;

    return Request::other;
}

juce::MidiMessage infoReply (int32_t modelCode, uint16_t versionCode, int extraBytes)
{
    std::vector<uint8_t> data;

    // Version 0x0084 goes out as 4, 8, 0, 0, after the model's nibbles.
    for (auto field : { static_cast<uint32_t> (modelCode), static_cast<uint32_t> (versionCode) })
        for (int i = 0; i < SysExProtocol::nibblesPerField; ++i)
            data.push_back (static_cast<uint8_t> ((field >> (SysExProtocol::nibbleBits * i)) & nibbleMask));

    // A negative extraBytes counts as zero, so the two fields are never cut short.
    data.resize (data.size() + static_cast<size_t> (juce::jmax (0, extraBytes)), 0);
    return juce::MidiMessage::createSysExMessage (data.data(), static_cast<int> (data.size()));
}

juce::MidiMessage legacyReply (uint16_t versionCode, int dataSize)
{
    // Too small a dataSize is raised, as the writes at size - 4 and up would otherwise wrap below
    // zero.
    const auto size = static_cast<size_t> (juce::jmax (SysExProtocol::legacyVersionBytes, dataSize));
    std::vector<uint8_t> data (size);

    // The old firmware sent a dump of its settings before the version; any
    // 7-bit content will do.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t> ((i * 37 + 11) & dataByteMask);

    // For 0x0084 (132), low is 4 and high is 1, so the data ends in 4, 0, 1, 0.
    const auto low = static_cast<uint8_t> (versionCode & dataByteMask);
    const auto high = static_cast<uint8_t> ((versionCode >> halfBits) & dataByteMask);
    data[size - 4] = low & nibbleMask;
    data[size - 3] = static_cast<uint8_t> (low >> SysExProtocol::nibbleBits);
    data[size - 2] = high & nibbleMask;
    data[size - 1] = static_cast<uint8_t> (high >> SysExProtocol::nibbleBits);
    return juce::MidiMessage::createSysExMessage (data.data(), static_cast<int> (data.size()));
}

juce::MidiMessage withLastDataBytes (const juce::MidiMessage& sysEx, const std::array<uint8_t, 4>& lastDataBytes)
{
    std::vector<uint8_t> data (sysEx.getSysExData(), sysEx.getSysExData() + sysEx.getSysExDataSize());

    // Too short to hold the new ending, so it goes back unchanged; a message that is not SysEx has
    // no data bytes and ends here too.
    if (data.size() < lastDataBytes.size())
        return sysEx;

    std::copy (lastDataBytes.begin(), lastDataBytes.end(), data.end() - static_cast<std::ptrdiff_t> (lastDataBytes.size()));
    return juce::MidiMessage::createSysExMessage (data.data(), static_cast<int> (data.size()));
}
} // namespace Larkspur::SimulatedFirmware
