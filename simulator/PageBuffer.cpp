/*
 * Gathers the chunks of one flash page into an array of words, then gives that array out as bytes
 * or as a checksum over those bytes. accept steps nextChunk along, and a value of -1 there means
 * the buffer waits for chunk 0.
 */
#include "simulator/PageBuffer.h"

#include "simulator/DeviceCrc.h"

namespace Larkspur
{
namespace BP = BootloaderProtocol;

PageBuffer::Accepted PageBuffer::accept (int chunk, const uint32_t* chunkData)
{
    if (chunk == 0)
    {
        nextChunk = 0;
        complete = false;
    }

    // The test for a negative chunk is needed because -1 would match the waiting nextChunk.
    if (chunk != nextChunk || chunk < 0 || chunk >= BP::pageDataChunks)
    {
        nextChunk = -1;
        complete = false;
        return Accepted::outOfOrder;
    }

    const bool last = (chunk == BP::pageDataChunks - 1);
    const int count = last ? BP::lastChunkWords : BP::chunkWords;

    for (int i = 0; i < count; ++i)
        words[static_cast<size_t> (chunk * BP::chunkWords + i)] = chunkData[i];

    if (last)
    {
        nextChunk = -1;
        complete = true;
        return Accepted::complete;
    }

    ++nextChunk;
    return Accepted::more;
}

juce::MemoryBlock PageBuffer::bytes() const
{
    juce::MemoryBlock block (BP::pageBytes);
    auto* out = static_cast<uint8_t*> (block.getData());

    // Low byte first on any host: 0x11223344 becomes 44 33 22 11.
    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < BP::wordSize; ++b)
            out[i * BP::wordSize + static_cast<size_t> (b)] = static_cast<uint8_t> (words[i] >> (8 * b));

    return block;
}

uint32_t PageBuffer::crc() const
{
    const auto block = bytes();
    return deviceCrc (static_cast<const uint8_t*> (block.getData()), block.getSize());
}

void PageBuffer::clear()
{
    words.fill (0);
    nextChunk = -1;
    complete = false;
}
} // namespace Larkspur
