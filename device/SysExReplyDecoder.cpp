/*
 * Turns SysEx replies into model and version numbers. Each decoder checks the message's type and
 * data length before it indexes into the data, so a short or foreign message yields nullopt
 * instead of a read past its end.
 */
#include "device/SysExReplyDecoder.h"

#include "common/DeviceModel.h"
#include "device/SysExProtocol.h"

namespace Larkspur::SysExReplyDecoder
{
namespace
{
/** Four nibbles, least significant first, combined without masking. */
uint32_t nibbleField (const uint8_t* data)
{
    uint32_t value = 0;

    // Byte i is shifted left by 4 * i, so 0, 1, 0, 0 gives 16. A byte above 15 would spill into
    // the next nibble.
    for (int i = 0; i < SysExProtocol::nibblesPerField; ++i)
        value |= static_cast<uint32_t> (data[i]) << (i * SysExProtocol::nibbleBits);

    return value;
}

bool isLegacyReply (const juce::MidiMessage& reply)
{
    if (! reply.isSysEx())
        return false;

    const auto n = reply.getSysExDataSize();
    return n == SysExProtocol::legacyReplyShortDataSize || n >= SysExProtocol::legacyReplyLongMinDataSize;
}
} // namespace

std::optional<InfoReply> decodeInfoReply (const juce::MidiMessage& reply)
{
    if (! reply.isSysEx() || reply.getSysExDataSize() < SysExProtocol::infoReplyMinDataSize)
        return std::nullopt;

    const auto* d = reply.getSysExData();
    InfoReply info;
    info.model = normaliseModel (nibbleField (d));
    info.versionCode = static_cast<uint16_t> (nibbleField (d + SysExProtocol::nibblesPerField));
    return info;
}

std::optional<uint16_t> decodeLegacyReply (const juce::MidiMessage& reply)
{
    using namespace SysExProtocol;

    if (! isLegacyReply (reply))
        return std::nullopt;

    const auto* d = reply.getSysExData();
    const auto n = reply.getSysExDataSize();

    // The last byte is the most significant. Data ending in 02 01 03 00 gives hi = 3 and lo =
    // 0x12, so the code is 3 * 128 + 18 = 402.
    const auto hi = static_cast<uint32_t> ((d[n - 1] << nibbleBits) | d[n - 2]) & legacyHalfMask;
    const auto lo = (static_cast<uint32_t> (d[n - 3] & legacyHighNibbleOfLowHalfMask) << nibbleBits) |
                    static_cast<uint32_t> (d[n - 4] & legacyHalfMask);
    return static_cast<uint16_t> ((hi << legacyHalfBits) | lo);
}
} // namespace Larkspur::SysExReplyDecoder
