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
