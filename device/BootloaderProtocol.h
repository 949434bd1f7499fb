#pragma once

#include <cstdint>

/** The raw USB protocol of a device in bootloader mode: its identity, its two
    bulk pipes, the request framing, the command codes and the status words.
    Shared by the link and the simulated device so both sides agree. */
namespace Larkspur::BootloaderProtocol
{
inline constexpr uint16_t vendorId = 0x28E9;
inline constexpr uint16_t productId = 0xA1E4;
inline constexpr int configurationValue = 1;
inline constexpr int interfaceNumber = 0;

inline constexpr unsigned char requestEndpoint = 0x01;  // bulk OUT
inline constexpr unsigned char responseEndpoint = 0x81; // bulk IN
inline constexpr unsigned int transferTimeoutMs = 1000;

/** Every request starts with A5, the command byte, 5A and the command byte's
    complement. Words after the header, and the response, are 32-bit
    little-endian. */
inline constexpr uint8_t headerStart = 0xA5;
inline constexpr uint8_t headerMark = 0x5A;
inline constexpr uint8_t commandComplementMask = 0xFF;
inline constexpr int headerSize = 4;
inline constexpr int wordSize = 4;
inline constexpr int responseSize = 4;

enum Command : uint8_t
{
    restartToFirmware = 0x01,
    queryModel = 0x10,
    queryFirmwareVersion = 0x11,
    erasePage = 0x20,
    eraseFirmwareVersion = 0x21,
    writeFirmwareVersion = 0x27,
    checkCrc = 0x30,
    programPage = 0x37,
    sendIv = 0x38,
    firstPageData = 0x70,
    lastPageData = 0x81,
};

enum Status : uint32_t
{
    done = 0xC0,
    chunkAccepted = 0xC1,
    crcMatches = 0xC7,
    crcDiffers = 0xD7,
};

/** A page is 256 words; the page-data requests carry it in 17 chunks of 15
    words (0x70..0x80) and a last chunk of one word (0x81). */
inline constexpr int pageWords = 256;
inline constexpr int pageBytes = pageWords * wordSize;
inline constexpr int chunkWords = 15;
inline constexpr int lastChunkWords = 1;
inline constexpr int pageDataChunks = lastPageData - firstPageData + 1;
inline constexpr int ivWords = 4;

/** Request lengths of the five exchange shapes. */
inline constexpr int wordRequestSize = headerSize;
inline constexpr int argumentRequestSize = headerSize + 2 * wordSize;
inline constexpr int fourWordsRequestSize = headerSize + 2 * ivWords * wordSize;
inline constexpr int blockRequestSize = headerSize + chunkWords * wordSize;
inline constexpr int lastBlockRequestSize = headerSize + lastChunkWords * wordSize;

/** A half-word reply carries a 16-bit value in its low half and the value's
    complement in its high half. */
inline constexpr int halfWordBits = 16;
inline constexpr uint32_t halfWordMask = 0xFFFF;

/** The flash pages a "program page" argument can name: the bootloader's page
    numbers run from 0 to 127. */
inline constexpr uint32_t flashPageCount = 128;

/** Custom click sounds live in numbered slots of eight pages each; slot s
    starts at page 88 + 8 * s, so slot 1 holds pages 96 to 103. */
inline constexpr uint32_t customClickBasePage = 88;
inline constexpr uint32_t customClickSlotPages = 8;

inline constexpr uint8_t complementOf (uint8_t command) noexcept
{
    return static_cast<uint8_t> (command ^ commandComplementMask);
}
} // namespace Larkspur::BootloaderProtocol
