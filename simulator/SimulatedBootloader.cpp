/*
 * Checks one request at a time, carries it out and returns the status word to answer. handle sorts
 * out bad framing and decodes the words, then carryOut acts on the stored version, the flash or
 * the page buffer. A page takes several requests: its chunks fill the buffer, a CRC request
 * compares the buffer with the sender's value, and a program request copies it to the flash.
 * powerUp drops the buffer and the IV but keeps the flash and the version.
 */
#include "simulator/SimulatedBootloader.h"

#include "common/DeviceModel.h"

namespace Larkspur
{
namespace
{
namespace BP = BootloaderProtocol;

constexpr uint8_t erasedByte = 0xFF;
constexpr uint32_t pageNumberMask = 0x7FFFFFFF; // bit 31 is a flag of the file's page word

/** Request length of each command, 0 for commands the bootloader lacks. */
int requestSizeFor (uint8_t command)
{
    switch (command)
    {
        case BP::restartToFirmware:
        case BP::queryModel:
        case BP::queryFirmwareVersion:
        case BP::eraseFirmwareVersion:
            return BP::wordRequestSize;
        case BP::erasePage:
        case BP::writeFirmwareVersion:
        case BP::checkCrc:
        case BP::programPage:
            return BP::argumentRequestSize;
        case BP::sendIv:
            return BP::fourWordsRequestSize;
        case BP::lastPageData:
            return BP::lastBlockRequestSize;
        default:
            // lastPageData has its own case above, so this range holds just the full blocks.
            return (command >= BP::firstPageData && command < BP::lastPageData) ? BP::blockRequestSize : 0;
    }
}

uint32_t wordAt (const uint8_t* b)
{
    return static_cast<uint32_t> (b[0]) | (static_cast<uint32_t> (b[1]) << 8) | (static_cast<uint32_t> (b[2]) << 16) |
           (static_cast<uint32_t> (b[3]) << 24);
}
} // namespace

SimulatedBootloader::SimulatedBootloader (int32_t modelCode, uint16_t versionCode)
    : model (modelCode), storedVersion (versionCode),
      flash (static_cast<size_t> (flashPages) * static_cast<size_t> (BP::pageBytes), erasedByte)
{
}

uint32_t SimulatedBootloader::halfWordReply (uint16_t value) noexcept
{
    // The complement goes above the value: 0x0102 gives 0xFEFD0102, which lets the receiver check
    // the reply.
    return (static_cast<uint32_t> (static_cast<uint16_t> (~value)) << BP::halfWordBits) | value;
}

void SimulatedBootloader::powerUp()
{
    buffer.clear();
    iv.fill (0);
    ivReceived = false;
}

SimulatedBootloader::Result SimulatedBootloader::handle (const uint8_t* request, int size)
{
    Result result;

    // The size comes first because the header bytes are read right after it. A return from here
    // answers the default malformedRequest.
    if (size < BP::headerSize || request[0] != BP::headerStart || request[2] != BP::headerMark ||
        request[3] != BP::complementOf (request[1]))
        return result;

    const auto command = request[1];
    const auto expectedSize = requestSizeFor (command);

    if (expectedSize == 0)
    {
        result.word = unknownCommand;
        return result;
    }

    // An exact length also bounds wordCount below, so the loop stays inside words.
    if (size != expectedSize)
        return result;

    std::array<uint32_t, BP::chunkWords> words{};
    const int wordCount = (size - BP::headerSize) / BP::wordSize;

    for (int i = 0; i < wordCount; ++i)
        words[static_cast<size_t> (i)] = wordAt (request + BP::headerSize + i * BP::wordSize);

    // Arguments travel with their complements: one word and its complement, or
    // the four IV words and then their four complements.
    const int plainWords = (size == BP::argumentRequestSize) ? 1 : (size == BP::fourWordsRequestSize ? BP::ivWords : 0);

    // An argument of 5 must be followed by 0xFFFFFFFA. For page data plainWords is 0 and the loop
    // does nothing.
    for (int i = 0; i < plainWords; ++i)
        if (words[static_cast<size_t> (i + plainWords)] != ~words[static_cast<size_t> (i)])
            return result;

    // This speaks for the framing alone: a request refused in carryOut with badArgument or
    // outOfSequence still counts as well formed.
    result.wellFormed = true;
    result.word = carryOut (command, words.data(), result);
    return result;
}

uint32_t SimulatedBootloader::carryOut (uint8_t command, const uint32_t* words, Result& result)
{
    switch (command)
    {
        case BP::restartToFirmware:
            result.restart = true;
            return BP::done;

        case BP::queryModel:
            return halfWordReply (static_cast<uint16_t> (model));

        case BP::queryFirmwareVersion:
            return halfWordReply (storedVersion);

        case BP::erasePage:
            return erasePage (words[0]);

        case BP::eraseFirmwareVersion:
            storedVersion = invalidVersionCode;
            return BP::done;

        case BP::writeFirmwareVersion:
            if (words[0] > BP::halfWordMask)
                return badArgument;

            // Flash semantics: writing can only clear bits, hence the erase
            // command that comes first.
            storedVersion = static_cast<uint16_t> (storedVersion & words[0]);
            return BP::done;

        case BP::checkCrc:
            // This reads the RAM buffer, not the flash, so a page can be checked before it is
            // programmed.
            return buffer.crc() == words[0] ? BP::crcMatches : BP::crcDiffers;

        case BP::programPage:
            return programPage (words[0]);

        case BP::sendIv:
            std::copy (words, words + BP::ivWords, iv.begin());
            ivReceived = true;
            return BP::done;

        default:
            break;
    }

    // requestSizeFor has turned away unknown commands, so what reaches this point is page data and
    // the subtraction yields chunk 0 to 17.
    switch (buffer.accept (command - BP::firstPageData, words))
    {
        case PageBuffer::Accepted::more:
            return BP::chunkAccepted;
        case PageBuffer::Accepted::complete:
            return BP::done;
        case PageBuffer::Accepted::outOfOrder:
            break;
    }

    return outOfSequence;
}

uint32_t SimulatedBootloader::erasePage (uint32_t page)
{
    if (page >= static_cast<uint32_t> (flashPages))
        return badArgument;

    const auto offset = static_cast<size_t> (page) * BP::pageBytes;
    std::fill (flash.begin() + static_cast<std::ptrdiff_t> (offset),
               flash.begin() + static_cast<std::ptrdiff_t> (offset + BP::pageBytes),
               erasedByte);
    erased.add (static_cast<int> (page));
    return BP::done;
}

uint32_t SimulatedBootloader::programPage (uint32_t pageWord)
{
    // A page word of 0x80000005 selects page 5.
    const auto page = pageWord & pageNumberMask;

    if (page >= static_cast<uint32_t> (flashPages))
        return badArgument;

    // A whole page is required, but not a CRC request. The buffer stays complete afterwards, so it
    // can be programmed again.
    if (! buffer.isComplete())
        return outOfSequence;

    // The bootloader erases the page itself before it writes it.
    const auto data = buffer.bytes();
    std::memcpy (flash.data() + static_cast<size_t> (page) * BP::pageBytes, data.getData(), data.getSize());
    // The full word is logged, flag bit included; the implied erase is not added to erased.
    programmed.add (pageWord);
    return BP::done;
}

juce::MemoryBlock SimulatedBootloader::flashPage (int page) const
{
    if (page < 0 || page >= flashPages)
        return {};

    return { flash.data() + static_cast<size_t> (page) * BP::pageBytes, static_cast<size_t> (BP::pageBytes) };
}

void SimulatedBootloader::setFlashPage (int page, const juce::MemoryBlock& data)
{
    if (page < 0 || page >= flashPages)
        return;

    auto* start = flash.data() + static_cast<size_t> (page) * BP::pageBytes;
    // Data shorter than a page leaves erased bytes behind it: 1000 bytes are followed by 24 of
    // 0xFF. Longer data is cut off.
    std::fill (start, start + BP::pageBytes, erasedByte);
    std::memcpy (start, data.getData(), juce::jmin (data.getSize(), static_cast<size_t> (BP::pageBytes)));
}
} // namespace Larkspur
