/*
 * Computes a reflected CRC-32 over whole 32-bit words, two per step, from lookup tables built at
 * compile time. Both public functions share one loop and differ only in how they fetch a word. The
 * CRC goes in and comes out without inversion, so a result can be passed back in to continue.
 */
#include "firmware/Crc32.h"

#include <juce_core/juce_core.h>

#include <array>

namespace Larkspur
{
namespace
{
// Slicing tables: tables[0] is the classic byte table; tables[k][b] is the CRC
// of byte b followed by k zero bytes. Eight tables let one step consume two
// words (eight bytes) with independent lookups.
constexpr int numTables = 8;
using CrcTables = std::array<std::array<uint32_t, 256>, numTables>;

constexpr CrcTables makeTables()
{
    CrcTables t{};

    for (uint32_t b = 0; b < 256; ++b)
    {
        uint32_t c = b;

        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) != 0 ? (c >> 1) ^ crc32Polynomial : c >> 1;

        t[0][b] = c;
    }

    // Row k extends row k - 1 by one zero byte, so rows must be filled in ascending order after
    // t[0].
    for (int k = 1; k < numTables; ++k)
        for (uint32_t b = 0; b < 256; ++b)
            t[(size_t) k][b] = (t[(size_t) k - 1][b] >> 8) ^ t[0][t[(size_t) k - 1][b] & 0xFFu];

    return t;
}

constexpr CrcTables tables = makeTables();

inline uint32_t stepOneWord (uint32_t crc, uint32_t word) noexcept
{
    const uint32_t x = crc ^ word;
    // The lowest byte goes first with three bytes still behind it, hence tables[3]; the top byte
    // has none, hence tables[0].
    return tables[3][x & 0xFFu] ^ tables[2][(x >> 8) & 0xFFu] ^ tables[1][(x >> 16) & 0xFFu] ^ tables[0][x >> 24];
}

inline uint32_t stepTwoWords (uint32_t crc, uint32_t first, uint32_t second) noexcept
{
    const uint32_t x = crc ^ first;
    return tables[7][x & 0xFFu] ^ tables[6][(x >> 8) & 0xFFu] ^ tables[5][(x >> 16) & 0xFFu] ^ tables[4][x >> 24] ^
           tables[3][second & 0xFFu] ^ tables[2][(second >> 8) & 0xFFu] ^ tables[1][(second >> 16) & 0xFFu] ^
           tables[0][second >> 24];
}

template <typename ReadWord>
uint32_t crcOver (size_t numWords, uint32_t crc, ReadWord&& readWord) noexcept
{
    size_t i = 0;

    for (; i + 2 <= numWords; i += 2)
        crc = stepTwoWords (crc, readWord (i), readWord (i + 1));

    // At most one word remains: five words go as pairs at 0 and 2, then word 4 alone.
    if (i < numWords)
        crc = stepOneWord (crc, readWord (i));

    return crc;
}
} // namespace

uint32_t crc32OfWords (const uint32_t* words, size_t numWords, uint32_t crc) noexcept
{
    return crcOver (numWords, crc, [words] (size_t i) { return words[i]; });
}

uint32_t crc32OfLittleEndianWords (const void* data, size_t numWords, uint32_t crc) noexcept
{
    const auto* bytes = static_cast<const uint8_t*> (data);
    return crcOver (numWords, crc, [bytes] (size_t i) { return juce::ByteOrder::littleEndianInt (bytes + 4 * i); });
}
} // namespace Larkspur
