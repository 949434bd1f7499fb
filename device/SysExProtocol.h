#pragma once

#include <array>
#include <cstdint>

/** The SysEx messages a device in normal mode understands, shared by the link
    and the simulated device so both sides agree on every byte. Byte arrays hold
    the data between the SysEx start (0xF0) and end (0xF7) bytes. */
namespace Larkspur::SysExProtocol
{
inline constexpr uint8_t startByte = 0xF0;
inline constexpr uint8_t endByte = 0xF7;

/** Asks for the model and firmware version: manufacturer id 00 3B 6C, then
    command 09 36 7A. */
inline constexpr std::array<uint8_t, 6> deviceInfoRequest{ 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A };

/** The request the first Tempivox firmware answered; it carries no
    manufacturer id. */
inline constexpr std::array<uint8_t, 4> legacyInfoRequest{ 0x7A, 0x2F, 0x10, 0x6B };

/** Makes the device restart into its bootloader; it sends no reply. */
inline constexpr std::array<uint8_t, 6> enterBootloaderRequest{ 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62 };

/** An info reply carries model and version as eight nibbles, one per data
    byte, least significant nibble first. */
inline constexpr int infoReplyMinDataSize = 8;
inline constexpr int nibblesPerField = 4;
inline constexpr int nibbleBits = 4;

/** The two lengths the legacy reply came in: exactly 164 data bytes, or 224
    and more. The version sits in the last four data bytes. */
inline constexpr int legacyReplyShortDataSize = 164;
inline constexpr int legacyReplyLongMinDataSize = 224;
inline constexpr int legacyVersionBytes = 4;
inline constexpr int legacyHalfBits = 7;
inline constexpr uint8_t legacyHalfMask = 0x7F;
inline constexpr uint8_t legacyHighNibbleOfLowHalfMask = 0x07;

/** How long a request waits for its reply. */
inline constexpr int replyWaitMs = 500;
} // namespace Larkspur::SysExProtocol
