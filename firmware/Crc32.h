#pragma once

#include <cstddef>
#include <cstdint>

namespace Larkspur
{
/** CRC-32/JAMCRC: reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF,
    no final inversion (the complement of the common zip CRC-32). Firmware
    files and the bootloader checksum pages and headers with it. */
inline constexpr uint32_t crc32Polynomial = 0xEDB88320u;
inline constexpr uint32_t crc32InitialValue = 0xFFFFFFFFu;

/** CRC of 32-bit words, each fed least significant byte first, exactly as if
    the words had been stored little-endian and run through a byte-wise CRC.
    Pass a previous result as crc to continue over more words. */
uint32_t crc32OfWords (const uint32_t* words, size_t numWords, uint32_t crc = crc32InitialValue) noexcept;

/** The same over words stored little-endian in a byte buffer (as in a
    firmware file), whatever the host's byte order or the buffer's alignment. */
uint32_t crc32OfLittleEndianWords (const void* data, size_t numWords, uint32_t crc = crc32InitialValue) noexcept;
} // namespace Larkspur
