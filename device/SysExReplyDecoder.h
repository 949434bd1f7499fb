#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>

/** Reads the replies a device in normal mode sends to the info and legacy
    requests. Pure functions of the message: they take whatever arrived on the
    input, of any length and content. */
namespace Larkspur::SysExReplyDecoder
{
struct InfoReply
{
    int32_t model = 0;        ///< normalised: 1, 16, or 0 for any other code
    uint16_t versionCode = 0; ///< the low 16 bits of the second field
};

/** Model and version from an info reply; nothing for a message that is not
    SysEx or carries fewer than eight data bytes. The manufacturer id is not
    checked: the reply carries none. */
std::optional<InfoReply> decodeInfoReply (const juce::MidiMessage& reply);

/** The version of a legacy reply (164 data bytes, or 224 and more), taken
    from its last four data bytes; nothing for any other message. The legacy
    firmware had no version tags, so the code is at most 0x3FFF. */
std::optional<uint16_t> decodeLegacyReply (const juce::MidiMessage& reply);
} // namespace Larkspur::SysExReplyDecoder
