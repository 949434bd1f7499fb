#pragma once

#include "device/BootloaderProtocol.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace Larkspur
{
/** The bootloader's RAM buffer for one flash page, filled by the page-data
    commands 0x70..0x81 strictly in order. Chunk 0 (0x70) always starts a new
    page, so a sender can retry a page from its first chunk at any point. Any
    other chunk out of order is refused and leaves the page incomplete until
    chunk 0 comes again. */
class PageBuffer
{
public:
    enum class Accepted
    {
        more,       // a chunk of 0..16 was stored; more are expected
        complete,   // the last chunk was stored; the page is whole
        outOfOrder, // refused; the page must be sent again from chunk 0
    };

    /** chunk is 0 for command 0x70 up to 17 for 0x81; words holds 15 words,
        or one for the last chunk. */
    Accepted accept (int chunk, const uint32_t* words);

    /** All 18 chunks arrived in order since the last chunk 0. */
    bool isComplete() const noexcept { return complete; }

    /** CRC-32/JAMCRC of the 1024 bytes as they stand, complete or not. */
    uint32_t crc() const;

    juce::MemoryBlock bytes() const;

    void clear();

private:
    std::array<uint32_t, BootloaderProtocol::pageWords> words{};
    int nextChunk = -1;
    bool complete = false;
};
} // namespace Larkspur
