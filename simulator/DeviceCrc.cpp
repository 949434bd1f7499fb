/*
 * Computes a table-driven checksum, with the table built at compile time.
 */
#include "simulator/DeviceCrc.h"

#include <array>

namespace Larkspur
{
namespace
{
constexpr uint32_t reflectedPolynomial = 0xEDB88320u;
constexpr uint32_t initialValue = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};

    for (uint32_t i = 0; i < 256; ++i)
    {
        // Each entry is its index after eight single-bit steps, so the loop below can handle a
        // whole byte per lookup.
        uint32_t c = i;

        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ reflectedPolynomial : (c >> 1);

        table[i] = c;
    }

    return table;
}

constexpr auto crcTable = makeTable();
} // namespace

uint32_t deviceCrc (const uint8_t* data, size_t size) noexcept
{
    // Empty input returns this value unchanged.
    uint32_t crc = initialValue;

    for (size_t i = 0; i < size; ++i)
        crc = crcTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);

    return crc;
}
} // namespace Larkspur
