// The info and legacy reply decoders on whatever arrives on the MIDI input.
//
// Input: the raw bytes of one MIDI message; the same bytes are also wrapped
// as the data of a SysEx message (F0 <input> F7), the shape every complete
// SysEx message from the input has.

#include "common/DeviceModel.h"
#include "device/SysExProtocol.h"
#include "device/SysExReplyDecoder.h"
#include "firmware/FirmwareVersion.h"
#include "simulator/SimulatedFirmware.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
using namespace Larkspur;
namespace Protocol = SysExProtocol;

constexpr uint8_t nibbleLimit = 0x10;
constexpr uint8_t threeBitLimit = 0x08;

bool allBelow (const uint8_t* bytes, int count, uint8_t limit)
{
    return std::all_of (bytes, bytes + count, [limit] (uint8_t b) { return b < limit; });
}

/** The message with data bytes [first, first + count) set to zero; the raw
    bytes around the data stay as they were. */
juce::MidiMessage withZeroedData (const juce::MidiMessage& message, int first, int count)
{
    std::vector<uint8_t> raw (message.getRawData(), message.getRawData() + message.getRawDataSize());
    std::fill_n (raw.begin() + 1 + first, count, uint8_t{ 0 });
    return juce::MidiMessage (raw.data(), static_cast<int> (raw.size()));
}

void checkInfo (const juce::MidiMessage& message)
{
    const auto info = SysExReplyDecoder::decodeInfoReply (message);
    const auto n = message.isSysEx() ? message.getSysExDataSize() : -1;

    LARKSPUR_FUZZ_CHECK (info.has_value() == (n >= Protocol::infoReplyMinDataSize));

    if (! info.has_value())
        return;

    LARKSPUR_FUZZ_CHECK (info->model == Invalid || info->model == Tempivox || info->model == QuilloII);

    // A reply of plain nibbles is what the device's encoder makes of the
    // decoded values, byte for byte.
    const auto* d = message.getSysExData();

    if (allBelow (d, Protocol::infoReplyMinDataSize, nibbleLimit))
    {
        int32_t rawModel = 0;

        for (int i = Protocol::nibblesPerField - 1; i >= 0; --i)
            rawModel = (rawModel << Protocol::nibbleBits) | d[i];

        LARKSPUR_FUZZ_CHECK (normaliseModel (rawModel) == info->model);

        const auto encoded = SimulatedFirmware::infoReply (rawModel, info->versionCode);
        LARKSPUR_FUZZ_CHECK (std::equal (d, d + Protocol::infoReplyMinDataSize, encoded.getSysExData()));
    }

    // The two fields are read from their own four bytes each.
    const auto field = Protocol::nibblesPerField;
    const auto withoutModel = SysExReplyDecoder::decodeInfoReply (withZeroedData (message, 0, field));
    const auto withoutVersion = SysExReplyDecoder::decodeInfoReply (withZeroedData (message, field, field));
    LARKSPUR_FUZZ_CHECK (withoutModel.has_value() && withoutModel->model == Invalid &&
                         withoutModel->versionCode == info->versionCode);
    LARKSPUR_FUZZ_CHECK (withoutVersion.has_value() && withoutVersion->model == info->model && withoutVersion->versionCode == 0);
}

void checkLegacy (const juce::MidiMessage& message)
{
    const auto version = SysExReplyDecoder::decodeLegacyReply (message);
    const auto n = message.isSysEx() ? message.getSysExDataSize() : -1;

    LARKSPUR_FUZZ_CHECK (version.has_value() ==
                         (n == Protocol::legacyReplyShortDataSize || n >= Protocol::legacyReplyLongMinDataSize));

    if (! version.has_value())
        return;

    // Two 7-bit halves: never a tag, so always a version with a text.
    LARKSPUR_FUZZ_CHECK (FirmwareVersion::tagOf (*version) == FirmwareVersion::release);
    FirmwareVersion asVersion;
    LARKSPUR_FUZZ_CHECK (asVersion.fromCode (*version));

    const auto* last = message.getSysExData() + n - Protocol::legacyVersionBytes;

    if (allBelow (last, 1, nibbleLimit) && allBelow (last + 1, 1, threeBitLimit) && allBelow (last + 2, 1, nibbleLimit) &&
        allBelow (last + 3, 1, threeBitLimit))
    {
        const auto encoded = SimulatedFirmware::legacyReply (*version, n);
        LARKSPUR_FUZZ_CHECK (
            std::equal (last, last + Protocol::legacyVersionBytes, encoded.getSysExData() + n - Protocol::legacyVersionBytes));
    }

    // The low half comes from the first two of the last four bytes, the high
    // half from the other two, and nothing before them counts.
    constexpr uint16_t lowHalf = 0x7F;
    const auto low = SysExReplyDecoder::decodeLegacyReply (withZeroedData (message, n - 2, 2));
    const auto high = SysExReplyDecoder::decodeLegacyReply (withZeroedData (message, n - 4, 2));
    const auto versionOnly = SysExReplyDecoder::decodeLegacyReply (withZeroedData (message, 0, n - Protocol::legacyVersionBytes));
    LARKSPUR_FUZZ_CHECK (low.has_value() && *low == (*version & lowHalf));
    LARKSPUR_FUZZ_CHECK (high.has_value() && *high == (*version & ~lowHalf));
    LARKSPUR_FUZZ_CHECK (versionOnly == version);
}

void check (const juce::MidiMessage& message)
{
    checkInfo (message);
    checkLegacy (message);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > 0)
        check (juce::MidiMessage (data, static_cast<int> (size)));

    check (juce::MidiMessage::createSysExMessage (data, static_cast<int> (size)));
    return 0;
}
