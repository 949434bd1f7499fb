#pragma once

#include <cstddef>
#include <cstdint>

namespace Larkspur
{
/** The device's own page checksum: CRC-32 with the reflected polynomial
    0xEDB88320, initial value 0xFFFFFFFF and no final inversion
    (CRC-32/JAMCRC), byte by byte. Written apart from the updater's word-wise
    routine on purpose, so that the simulated device checks the updater
    rather than agreeing with it by construction. */
uint32_t deviceCrc (const uint8_t* data, size_t size) noexcept;
} // namespace Larkspur
